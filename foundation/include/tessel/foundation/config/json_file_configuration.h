// A file configuration in JSON.
//
// Threading: as FileConfiguration.
#pragma once

#include <string>

#include "tessel/foundation/config/file_configuration.h"

namespace Tessel {

// Nested objects become dotted keys and arrays become value lists: {"a":
// {"b": 1, "c": [1, 2]}} holds "a.b" = "1" and "a.c" = "1", "2". Comments are
// allowed. Every value is written back as a string.
//
// Text that does not parse throws SyntaxException "json can't parse: <path>,
// line N, column M" (the path when loaded from a file). A root that is not an
// object, or an object or array inside an array, throws SyntaxException with
// the JSON library's message and the path, leaving what was stored before it.
class JsonFileConfiguration : public FileConfiguration {
 public:
  // Loads the file at once (see FileConfiguration::Load).
  JsonFileConfiguration(const std::string& path, bool ignoreMissing);
  ~JsonFileConfiguration() override;

 protected:
  void Parse(std::istream& in) override;
  void Write(std::ostream& out) override;
};

}  // namespace Tessel
