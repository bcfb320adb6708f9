/*
 * Reads and writes INI text on top of the in-memory store, whose dotted keys carry the section as
 * their first part. Parse walks one cursor over the whole text and adds each entry; Write takes a
 * snapshot and turns the sorted keys back into sections.
 */
#include "tessel/foundation/config/ini_file_configuration.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

// The same set as Trim, whatever the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

IniFileConfiguration::IniFileConfiguration(const std::string& path, bool ignoreMissing) {
  Load(path, ignoreMissing);
}

IniFileConfiguration::~IniFileConfiguration() = default;

void IniFileConfiguration::Parse(std::istream& in) {
  std::ostringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  const size_t end = text.size();
  // Everything from pos up to the first of `stops` (or the end).
  auto takeUntil = [&](size_t& pos, const char* stops) {
    // Without a stop character the search gives npos, which min turns into the end of the text.
    const size_t stop = std::min(text.find_first_of(stops, pos), end);
    std::string piece = text.substr(pos, stop - pos);
    pos = stop;
    return piece;
  };

  std::string section;
  size_t pos = 0;
  while (pos < end) {
    const char c = text[pos];
    if (IsSpace(c)) {
      ++pos;
    } else if (c == '#' || c == ';') {
      takeUntil(pos, "\n");
    } else if (c == '[') {
      ++pos;
      section = takeUntil(pos, "]\n");
      Trim(section);
      // Skips the "]", or the newline of an unclosed header.
      if (pos < end) ++pos;  // what follows "]" is read as a new entry
    } else {
      std::string key = takeUntil(pos, "=\n");
      Trim(key);
      std::string value;
      if (pos < end && text[pos] == '=') {
        ++pos;
        value = takeUntil(pos, "\n");
      }
      // Adding rather than setting keeps repeated keys as a list. The base call is explicit
      // because FileConfiguration::AddRaw would save the file while it is still being loaded.
      MemoryConfiguration::AddRaw(section.empty() ? key : section + "." + key, value);
    }
  }
}

void IniFileConfiguration::Write(std::ostream& out) {
  std::string section;
  for (const auto& [key, values] : Snapshot()) {
    const size_t dot = key.find('.');
    const bool sectioned = dot != std::string::npos;
    const std::string keySection = sectioned ? key.substr(0, dot) : std::string();
    // A top-level key can sort after a section, as "b" does after "a.x". It then gets the header
    // "[]", which Parse reads as no section.
    if (keySection != section) {
      section = keySection;
      out << '[' << section << "]\n";
    }
    // Only the first dot splits: "a.b.c" becomes "b.c" under [a].
    const std::string name = sectioned ? key.substr(dot + 1) : key;
    for (const std::string& value : values) out << name << '=' << value << '\n';
  }
}

}  // namespace Tessel
