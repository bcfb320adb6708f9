// The implementation behind RegistryKey on Windows: the real registry
// through advapi32, in its 64-bit view; the key opened on first use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "system/impl/registry_value.h"
#include "tessel/foundation/system/registry_key.h"

// As <windows.h> declares it, without pulling its macros into every user of
// RegistryKey (they would clash with RegistryKey's own root names).
struct HKEY__;
typedef HKEY__* HKEY;

namespace Tessel {

class WinRegistryImpl {
 public:
  WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly, bool currentUser,
                  bool persistent);
  ~WinRegistryImpl();
  WinRegistryImpl(const WinRegistryImpl&) = delete;
  WinRegistryImpl& operator=(const WinRegistryImpl&) = delete;

  std::string KeyName() const;
  // The registry's files are the system's own: empty.
  std::string StoreFile() const;
  std::string ValueName(const std::string& valueName) const;

  bool Exists(const std::string& valueName);
  // The value, or none when it is missing; opens the key first.
  std::optional<RegistryValue> Get(const std::string& valueName);
  void Set(const std::string& valueName, const RegistryValue& value);
  void SubKeys(std::vector<std::string>& keys);
  void ValueNames(std::vector<std::string>& names);
  void DeleteValue(const std::string& valueName);
  void DeleteKey();
  // The system's code for the last failure (0 when it did not fail).
  int LastError() const { return lastError_; }

 private:
  // The key opened: for reading, or created and opened for writing.
  HKEY Key();

  HKEY root_;
  bool ownsRoot_ = false;
  std::string rootName_;
  std::string path_;
  std::wstring widePath_;
  bool readOnly_;
  bool persistent_;
  HKEY key_ = nullptr;
  int lastError_ = 0;
};

}  // namespace Tessel
