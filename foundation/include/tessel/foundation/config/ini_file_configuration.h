// A file configuration in ini syntax.
//
// Threading: as FileConfiguration.
#pragma once

#include <string>

#include "tessel/foundation/config/file_configuration.h"

namespace Tessel {

// "[section]" headers and "key=value" lines; "#" and ";" start comment lines.
// Key "section.key" holds every value given for it, in file order. Values are
// taken verbatim up to the end of the line; the syntax has no errors.
class IniFileConfiguration : public FileConfiguration {
 public:
  // Loads the file at once (see FileConfiguration::Load).
  IniFileConfiguration(const std::string& path, bool ignoreMissing);
  ~IniFileConfiguration() override;

 protected:
  void Parse(std::istream& in) override;
  void Write(std::ostream& out) override;
};

}  // namespace Tessel
