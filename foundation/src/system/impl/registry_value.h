// A registry value as both registry halves hand it to RegistryKey.
#pragma once

#include <cstdint>
#include <string>

namespace Tessel {

struct RegistryValue {
  uint32_t type = 0;  // a RegistryType, or any number another writer stored
  std::string data;   // raw bytes; strings as UTF-16LE with a terminator
};

}  // namespace Tessel
