/*
 * Keeps undelivered reports in one JSON file, each with a random id and its body as text. Load
 * reads the file as it stands; Remove and Append take the spool lock, read the file afresh, change
 * the list and replace the file as a whole. No copy of the list stays in memory, so the file is
 * the only state that MarlinSpool objects with the same path share.
 */
#include "sub_system/marlin_spool.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <system_error>

#include "sub_system/spool_lock.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text_file.h"
#include "tessel/sys/mutex.h"

namespace Tessel {
namespace {

// Draws again on 0, because an id of 0 marks a body that did not come from the spool. The engine
// is shared by all threads, hence the lock.
uint64_t NewId() {
  static Mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  MutexLock lock(mutex);
  uint64_t id = 0;
  while (id == 0) id = engine();
  return id;
}

std::string Hex(uint64_t id) {
  // Sixteen digits and the closing null; an id of 255 becomes 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

// Gives an empty list when the file is missing, unreadable or damaged; a missing file is the
// normal empty spool and is not logged. A malformed entry is skipped and the others are kept.
std::vector<MarlinSpool::Entry> ReadSpool(const std::string& path) {
  std::vector<MarlinSpool::Entry> entries;
  std::string text;
  std::error_code error;
  if (!ReadTextFile(path, text, error)) {
    if (error != std::errc::no_such_file_or_directory)
      TESSEL_LOG(3) << "Marlin spool " << path << " cannot be read : " << error.message();
    return entries;
  }

  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();
  }
  // isObject has to be tested first, since looking up a name in a JSON array or string throws.
  if (!parsed || !root.isObject() || !root["reports"].isArray()) {
    TESSEL_LOG(3) << "Marlin spool " << path << " is damaged and ignored : " << errors;
    return entries;
  }
  for (const Json::Value& report : root["reports"]) {
    if (!report.isObject() || !report["id"].isString() || !report["body"].isString()) continue;
    MarlinSpool::Entry entry;
    // Text without hex digits gives 0, which the check below discards.
    entry.id = std::strtoull(report["id"].asCString(), nullptr, 16);
    entry.body = report["body"].asString();
    if (entry.id != 0) entries.push_back(std::move(entry));
  }
  return entries;
}

// Replaces the file as a whole: a crash leaves the old or the new spool,
// never a part of one.
bool ReplaceSpool(const std::string& path, const std::vector<MarlinSpool::Entry>& entries) {
  // An empty spool is no file at all, rather than a file with an empty list.
  if (entries.empty()) {
    std::error_code error;
    if (RemoveFile(path, error)) return true;
    TESSEL_LOG(3) << "Marlin spool " << path << " cannot be removed : " << error.message();
    return false;
  }
  Json::Value root(Json::objectValue);
  Json::Value& reports = root["reports"] = Json::Value(Json::arrayValue);
  for (const MarlinSpool::Entry& entry : entries) {
    Json::Value report(Json::objectValue);
    report["id"] = Hex(entry.id);
    report["body"] = entry.body;
    reports.append(std::move(report));
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, root) + "\n";

  try {
    ReplaceTextFile(path, text, 0600);
  } catch (const std::system_error& e) {
    TESSEL_LOG(3) << "Marlin spool " << path << " cannot be written : " << e.code().message();
    return false;
  }
  return true;
}

// Keeps letters, digits and '-' and writes any other byte as % and two hex digits, so "a_b"
// becomes "a%5Fb". As '_' and '/' are escaped too, PathFor can join name and id with '_' without
// two pairs sharing a file, and neither can lead out of the directory.
std::string Escape(const std::string& text) {
  std::string escaped;
  // Unsigned, because isalnum is undefined for negative values and a negative byte would print as
  // more than two digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-') {
      escaped += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  return escaped;
}

}  // namespace

MarlinSpool::MarlinSpool(std::string path, size_t maxReports, size_t maxBytes)
    : path_(std::move(path)), maxReports_(maxReports), maxBytes_(maxBytes) {}

std::string MarlinSpool::PathFor(const std::string& dir, const std::string& name,
                                 const std::string& id) {
  return dir + "/marlin_" + Escape(name) + "_" + Escape(id) + ".spool";
}

// The file is only ever replaced whole, so reading needs no lock.
std::vector<MarlinSpool::Entry> MarlinSpool::Load() { return ReadSpool(path_); }

// Reads again under the lock, since the file may have changed after the Load that gave the id. An
// unknown id leaves the file untouched.
void MarlinSpool::Remove(uint64_t id) {
  SpoolLock lock(path_);
  std::vector<Entry> entries = ReadSpool(path_);
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries.end()) return;
  entries.erase(it);
  ReplaceSpool(path_, entries);
}

// Returns the number of reports in the file afterwards, not the number added.
size_t MarlinSpool::Append(const std::vector<std::string>& bodies) {
  if (bodies.empty()) return Load().size();
  SpoolLock lock(path_);
  std::vector<Entry> entries = ReadSpool(path_);
  const size_t before = entries.size();
  for (const std::string& body : bodies) entries.push_back({NewId(), body});
  size_t bytes = 0;
  for (const Entry& entry : entries) bytes += entry.body.size();
  size_t dropped = 0;
  // Drops from the front, where the oldest are, until both limits hold: with room for 3, 2 old and
  // 2 new reports lose the first old one. A last body larger than maxBytes_ empties the list.
  while (!entries.empty() && (entries.size() > maxReports_ || bytes > maxBytes_)) {
    bytes -= entries.front().body.size();
    entries.erase(entries.begin());
    ++dropped;
  }
  if (dropped > 0)
    TESSEL_LOG(2) << "Marlin spool " << path_ << " is full : dropped the oldest " << dropped
                  << " reports";
  // A failed write leaves the former file, so the former count is still right.
  return ReplaceSpool(path_, entries) ? entries.size() : before;
}

}  // namespace Tessel
