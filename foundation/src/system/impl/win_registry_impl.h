// The platform's side of RegistryKey, declared once: each half defines these
// members and its own Native state. POSIX: the SQLite stand-in (a store file
// per root, opened on first use); Windows: the real registry through
// advapi32, in its 64-bit view, the key opened on first use.
//
// Threading: as RegistryKey, one thread at a time.
// Errors: the exceptions RegistryKey documents; their code is the store's
// own (RegistryError tells it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/impl/registry_value.h"
#include "tessel/foundation/system/registry_key.h"

namespace Tessel {

class WinRegistryImpl {
 public:
  WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly, bool currentUser,
                  bool persistent);
  ~WinRegistryImpl();
  WinRegistryImpl(const WinRegistryImpl&) = delete;
  WinRegistryImpl& operator=(const WinRegistryImpl&) = delete;

  std::string KeyName() const;
  // The file of the store that holds the key; empty where the system keeps
  // the registry's files (Windows).
  std::string StoreFile() const;
  std::string ValueName(const std::string& valueName) const {
    return valueName.empty() ? KeyName() : KeyName() + "\\" + valueName;
  }

  bool Exists(const std::string& valueName);
  // The value, or none when it is missing; opens the key first.
  std::optional<RegistryValue> Get(const std::string& valueName);
  void Set(const std::string& valueName, const RegistryValue& value);
  void SubKeys(std::vector<std::string>& keys);
  void ValueNames(std::vector<std::string>& names);
  void DeleteValue(const std::string& valueName);
  void DeleteKey();
  // The store's code for the last failure (0 when it did not fail).
  int LastError() const;

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

// Backslash-separated, without empty segments.
std::string NormalizeKeyPath(const std::string& path);

}  // namespace Tessel
