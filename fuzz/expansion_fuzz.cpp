// ${} expansion over arbitrary ini text: every key of the parsed file is
// read, so references may nest, fan out and cycle as the input likes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/exception.h"

namespace {

class Ini : public Tessel::IniFileConfiguration {
 public:
  Ini() : IniFileConfiguration("", true) {}
  using IniFileConfiguration::Snapshot;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ini ini;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ini.Load(in);
  for (const auto& entry : ini.Snapshot()) {
    try {
      ini.GetString(entry.first);
    } catch (const Tessel::CircularReferenceException&) {
    }
  }
  return 0;
}
