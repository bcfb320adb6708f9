#include "tessel/foundation/config/json_file_configuration.h"

#include <json/json.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"

namespace Tessel {
namespace {

// Reals print in the shortest form that reads back the same ("0.1" rather
// than the library's "0.10000000000000001"). Objects and arrays throw the
// library's Json::LogicError.
std::string ToText(const Json::Value& value) {
  if (value.type() != Json::realValue) return value.asString();
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.asDouble());
  return std::string(buffer, result.ptr);
}

// "<path>, line N, column M" from the reader's first error ("* Line N,
// Column M" in its text), leaving out what is not known.
std::string Where(const std::string& path, const std::string& errors) {
  std::string where = path;
  int line = 0;
  int column = 0;
  const size_t at = errors.find("* Line ");
  if (at != std::string::npos &&
      std::sscanf(errors.c_str() + at, "* Line %d, Column %d", &line, &column) == 2) {
    if (!where.empty()) where += ", ";
    where += "line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  return where;
}

}  // namespace

JsonFileConfiguration::JsonFileConfiguration(const std::string& path, bool ignoreMissing) {
  Load(path, ignoreMissing);
}

JsonFileConfiguration::~JsonFileConfiguration() = default;

void JsonFileConfiguration::Parse(std::istream& in) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const Json::Exception& e) {  // nesting deeper than the reader allows
    errors = e.what();
  }
  if (!parsed) {
    // Which file and where: an operator may have one in each directory.
    const std::string where = Where(LoadingPath(), errors);
    TESSEL_LOG(2) << "json can't parse: " << (where.empty() ? "" : where + ": ") << errors;
    TESSEL_THROW(SyntaxException, "json can't parse", where);
  }

  std::function<void(const Json::Value&, const std::string&)> flatten =
      [&](const Json::Value& object, const std::string& prefix) {
        for (const std::string& name : object.getMemberNames()) {
          const Json::Value& member = object[name];
          const std::string key = prefix.empty() ? name : prefix + "." + name;
          if (member.isObject()) {
            flatten(member, key);
          } else if (member.isArray()) {
            if (member.empty()) continue;
            std::vector<std::string> values;
            for (const Json::Value& element : member) values.push_back(ToText(element));
            MemoryConfiguration::SetRawList(key, values);
          } else {
            MemoryConfiguration::SetRaw(key, ToText(member));
          }
        }
      };
  // The library rejects a root that is not an object, and a container inside
  // an array, with Json::LogicError. It is turned into a SyntaxException so
  // that callers who handle framework errors also handle bad files.
  try {
    flatten(root, std::string());
  } catch (const Json::Exception& e) {
    TESSEL_THROW(SyntaxException, e.what(), LoadingPath());
  }
}

void JsonFileConfiguration::Write(std::ostream& out) {
  const Map snapshot = Snapshot();
  Json::Value root(Json::objectValue);
  for (const auto& [key, values] : snapshot) {
    // A key with children becomes an object; its own value is not written.
    const std::string children = key + ".";
    auto next = snapshot.lower_bound(children);
    if (values.empty() ||
        (next != snapshot.end() && next->first.compare(0, children.size(), children) == 0)) {
      continue;
    }
    Json::Value* node = &root;
    for (size_t begin = 0;;) {
      const size_t dot = key.find('.', begin);
      if (dot == std::string::npos) {
        node = &(*node)[key.substr(begin)];
        break;
      }
      node = &(*node)[key.substr(begin, dot - begin)];
      begin = dot + 1;
    }
    if (values.size() == 1) {
      *node = values.front();
    } else {
      *node = Json::Value(Json::arrayValue);
      for (const std::string& value : values) node->append(value);
    }
  }

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())->write(root, &out);
  out << '\n';
}

}  // namespace Tessel
