// The implementation behind RegistryKey: which hive a key lives in, its
// normalised path, and the store connection opened on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/impl/posix/registry_hive.h"
#include "system/impl/posix/registry_store.h"
#include "tessel/foundation/system/registry_key.h"

namespace Tessel {

class WinRegistryImpl {
 public:
  WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly, bool currentUser,
                  bool persistent);

  std::string KeyName() const;
  const std::string& StoreFile() const { return root_.file; }
  std::string ValueName(const std::string& valueName) const;

  bool Exists(const std::string& valueName);
  // The value, or none when it is missing; opens the key first.
  std::optional<RegistryValue> Get(const std::string& valueName);
  void Set(const std::string& valueName, const RegistryValue& value);
  void SubKeys(std::vector<std::string>& keys);
  void ValueNames(std::vector<std::string>& names);
  void DeleteValue(const std::string& valueName);
  void DeleteKey();
  // The store's code for the last failure (0 when it did not fail).
  int LastError() const { return key_ ? key_->Error() : 0; }

 private:
  // The store with the key opened: read-only, or created when writeable.
  RegistryStore& Key();
  // The store opened for writing, when the key exists.
  std::unique_ptr<RegistryStore> ExistingKeyForWriting();

  RegistryHive root_;
  std::string path_;     // as given, for messages
  std::string keyPath_;  // normalised, for the store
  bool readOnly_;
  bool persistent_;
  std::unique_ptr<RegistryStore> key_;
};

// Backslash-separated, without empty segments.
std::string NormalizeKeyPath(const std::string& path);

}  // namespace Tessel
