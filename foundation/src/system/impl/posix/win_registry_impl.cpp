#include "system/impl/posix/win_registry_impl.h"

#include <sqlite3.h>

#include "tessel/foundation/exception.h"

namespace Tessel {

std::string NormalizeKeyPath(const std::string& path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      if (!out.empty()) out += '\\';
      out.append(path, pos, next - pos);
    }
    pos = next + 1;
  }
  return out;
}

WinRegistryImpl::WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly,
                                 bool currentUser, bool persistent)
    : root_(RegistryHive::ForRoot(root)),
      path_(std::move(path)),
      keyPath_(NormalizeKeyPath(path_)),
      readOnly_(readOnly),
      persistent_(persistent) {
  if (currentUser) {
    if (std::optional<RegistryHive> hive = RegistryHive::ForConsoleUser()) root_ = *hive;
  }
}

std::string WinRegistryImpl::KeyName() const { return root_.name + "\\" + path_; }

std::string WinRegistryImpl::ValueName(const std::string& valueName) const {
  return valueName.empty() ? KeyName() : KeyName() + "\\" + valueName;
}

RegistryStore& WinRegistryImpl::Key() {
  if (key_) return *key_;
  int error = 0;
  std::unique_ptr<RegistryStore> store = RegistryStore::Open(root_, !readOnly_, error);
  if (readOnly_) {
    if (!store || !store->KeyExists(keyPath_))
      TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(),
                   store ? store->Error() : error);
  } else if (!store || !store->CreateKey(keyPath_, persistent_)) {
    TESSEL_THROW(SystemException, "Cannot open registry key: " + KeyName(),
                 store ? store->Error() : error);
  }
  key_ = std::move(store);
  return *key_;
}

bool WinRegistryImpl::Exists(const std::string& valueName) {
  int error = 0;
  std::unique_ptr<RegistryStore> store = RegistryStore::Open(root_, false, error);
  return store && store->KeyExists(keyPath_) && store->Get(keyPath_, valueName).has_value();
}

std::optional<RegistryValue> WinRegistryImpl::Get(const std::string& valueName) {
  return Key().Get(keyPath_, valueName);
}

void WinRegistryImpl::Set(const std::string& valueName, const RegistryValue& value) {
  RegistryStore& key = Key();
  if (!key.Set(keyPath_, valueName, value))
    TESSEL_THROW(SystemException, "Failed to set registry value: " + ValueName(valueName),
                 key.Error());
}

void WinRegistryImpl::SubKeys(std::vector<std::string>& keys) {
  std::optional<std::vector<std::string>> names = Key().SubKeys(keyPath_);
  if (names) keys.insert(keys.end(), names->begin(), names->end());
}

void WinRegistryImpl::ValueNames(std::vector<std::string>& names) {
  RegistryStore& key = Key();
  std::optional<std::vector<std::string>> found = key.ValueNames(keyPath_);
  if (!found) TESSEL_THROW(SystemException, "Cannot read registry key: " + KeyName(), key.Error());
  names.insert(names.end(), found->begin(), found->end());
}

std::unique_ptr<RegistryStore> WinRegistryImpl::ExistingKeyForWriting() {
  if (readOnly_) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", KeyName());
  // Looked up read-only first, so that a missing store is not created.
  int error = 0;
  std::unique_ptr<RegistryStore> reader = RegistryStore::Open(root_, false, error);
  if (!reader || !reader->KeyExists(keyPath_))
    TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(),
                 reader ? reader->Error() : error);
  reader.reset();
  std::unique_ptr<RegistryStore> writer = RegistryStore::Open(root_, true, error);
  if (!writer) TESSEL_THROW(SystemException, "Cannot open registry key: " + KeyName(), error);
  return writer;
}

void WinRegistryImpl::DeleteValue(const std::string& valueName) {
  std::unique_ptr<RegistryStore> store = ExistingKeyForWriting();
  bool removed = false;
  if (!store->DeleteValue(keyPath_, valueName, removed))
    TESSEL_THROW(SystemException, "Failed to delete registry value: " + ValueName(valueName),
                 store->Error());
  if (!removed) TESSEL_THROW(NotFoundException, ValueName(valueName));
}

void WinRegistryImpl::DeleteKey() {
  if (keyPath_.empty()) TESSEL_THROW(InvalidArgumentException, "cannot delete a root", KeyName());
  std::unique_ptr<RegistryStore> store = ExistingKeyForWriting();
  if (!store->DeleteKey(keyPath_))
    TESSEL_THROW(SystemException, "Failed to delete registry key: " + KeyName(), store->Error());
}

std::string RegistryErrorText(int code) { return sqlite3_errstr(code); }

}  // namespace Tessel
