// The POSIX half of the registry: keys in the SQLite stand-in's store files.
// Only what differs from the Windows half lives here.
#include "system/impl/win_registry_impl.h"

#include <sqlite3.h>

#include "system/impl/posix/registry_hive.h"
#include "system/impl/posix/registry_store.h"
#include "tessel/foundation/exception.h"

namespace Tessel {

// Carries a registry key's operations to its SQLite store. Reads, writes and listings share one
// connection, which Key() opens on first use and keeps. The existence test and the deletes open
// short-lived connections instead, so that they never create the key they ask about. Store
// failures mostly become exceptions carrying SQLite's code, to which RegistryError at the end
// gives a portable meaning.
struct WinRegistryImpl::Native {
  RegistryHive root;
  std::string path;     // as given, for messages
  std::string keyPath;  // normalised, for the store
  bool readOnly;
  bool persistent;
  std::unique_ptr<RegistryStore> key;

  // The store with the key opened: read-only, or created when writeable.
  RegistryStore& Key(const std::string& keyName) {
    // Finding or creating the key happens once; later calls reuse the connection.
    if (key) return *key;
    int error = 0;
    std::unique_ptr<RegistryStore> store = RegistryStore::Open(root, !readOnly, error);
    if (readOnly) {
      // A missing store file gives null with error 0, so code 0 here means plainly absent, while
      // any other code tells of a store that could not be opened or read.
      if (!store || !store->KeyExists(keyPath))
        TESSEL_THROW(NotFoundException, "Cannot open registry key: " + keyName,
                     store ? store->Error() : error);
    } else if (!store || !store->CreateKey(keyPath, persistent)) {
      // The code is 0 when CreateKey itself refuses, as for a persistent key under a volatile one.
      TESSEL_THROW(SystemException, "Cannot open registry key: " + keyName,
                   store ? store->Error() : error);
    }
    // Kept only after success, so a failed attempt leaves `key` null and the next call tries
    // again.
    key = std::move(store);
    return *key;
  }

  // The store opened for writing, when the key exists.
  std::unique_ptr<RegistryStore> ExistingKeyForWriting(const std::string& keyName) {
    if (readOnly) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", keyName);
    // Looked up read-only first, so that a missing store is not created.
    int error = 0;
    std::unique_ptr<RegistryStore> reader = RegistryStore::Open(root, false, error);
    if (!reader || !reader->KeyExists(keyPath))
      TESSEL_THROW(NotFoundException, "Cannot open registry key: " + keyName,
                   reader ? reader->Error() : error);
    // Another process may delete the key between the two connections. DeleteValue then finds
    // nothing to remove and reports not found, while DeleteKey succeeds without removing a row.
    reader.reset();
    std::unique_ptr<RegistryStore> writer = RegistryStore::Open(root, true, error);
    if (!writer) TESSEL_THROW(SystemException, "Cannot open registry key: " + keyName, error);
    return writer;
  }
};

WinRegistryImpl::WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly,
                                 bool currentUser, bool persistent)
    : native_(new Native{RegistryHive::ForRoot(root), path, NormalizeKeyPath(path), readOnly,
                         persistent, nullptr}) {
  if (currentUser) {
    // Without a usable console user the hive of `root` stays in place.
    if (std::optional<RegistryHive> hive = RegistryHive::ForConsoleUser()) native_->root = *hive;
  }
}

WinRegistryImpl::~WinRegistryImpl() = default;

// Uses the path as given, not the normalised one, so messages show what the caller wrote.
std::string WinRegistryImpl::KeyName() const { return native_->root.name + "\\" + native_->path; }

std::string WinRegistryImpl::StoreFile() const { return native_->root.file; }

// Knows the kept connection only: failures in Exists, in the deletes or while opening the key do
// not show here.
int WinRegistryImpl::LastError() const { return native_->key ? native_->key->Error() : 0; }

// Works on a read-only connection even for a writeable key, so asking creates neither store nor
// key. Any failure reads as false.
bool WinRegistryImpl::Exists(const std::string& valueName) {
  int error = 0;
  std::unique_ptr<RegistryStore> store = RegistryStore::Open(native_->root, false, error);
  return store && store->KeyExists(native_->keyPath) &&
         store->Get(native_->keyPath, valueName).has_value();
}

// On a writeable key even a read creates the key when it is missing. None stands for a missing
// value and for a failed read alike; LastError tells them apart.
std::optional<RegistryValue> WinRegistryImpl::Get(const std::string& valueName) {
  return native_->Key(KeyName()).Get(native_->keyPath, valueName);
}

void WinRegistryImpl::Set(const std::string& valueName, const RegistryValue& value) {
  RegistryStore& key = native_->Key(KeyName());
  // On a read-only key the connection refuses the write, and SQLITE_READONLY reaches the caller in
  // the exception.
  if (!key.Set(native_->keyPath, valueName, value))
    TESSEL_THROW(SystemException, "Failed to set registry value: " + ValueName(valueName),
                 key.Error());
}

void WinRegistryImpl::SubKeys(std::vector<std::string>& keys) {
  std::optional<std::vector<std::string>> names = native_->Key(KeyName()).SubKeys(native_->keyPath);
  // Appends to what the caller's list already holds. After a failure the list is unchanged and the
  // code can be read from LastError.
  if (names) keys.insert(keys.end(), names->begin(), names->end());
}

void WinRegistryImpl::ValueNames(std::vector<std::string>& names) {
  RegistryStore& key = native_->Key(KeyName());
  std::optional<std::vector<std::string>> found = key.ValueNames(native_->keyPath);
  if (!found) TESSEL_THROW(SystemException, "Cannot read registry key: " + KeyName(), key.Error());
  names.insert(names.end(), found->begin(), found->end());
}

void WinRegistryImpl::DeleteValue(const std::string& valueName) {
  std::unique_ptr<RegistryStore> store = native_->ExistingKeyForWriting(KeyName());
  bool removed = false;
  if (!store->DeleteValue(native_->keyPath, valueName, removed))
    TESSEL_THROW(SystemException, "Failed to delete registry value: " + ValueName(valueName),
                 store->Error());
  // Deleting a value that is not there is an error to the caller, though not to the store, so no
  // SQLite code goes with it.
  if (!removed) TESSEL_THROW(NotFoundException, ValueName(valueName));
}

void WinRegistryImpl::DeleteKey() {
  // Tests the normalised path, so a path of nothing but backslashes counts as the root too. It
  // comes before any store is opened.
  if (native_->keyPath.empty())
    TESSEL_THROW(InvalidArgumentException, "cannot delete a root", KeyName());
  std::unique_ptr<RegistryStore> store = native_->ExistingKeyForWriting(KeyName());
  if (!store->DeleteKey(native_->keyPath))
    TESSEL_THROW(SystemException, "Failed to delete registry key: " + KeyName(), store->Error());
}

namespace {

// SQLite's extended result codes, with the portable meaning of those a
// caller may act on.
class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  // Needs no open connection, so a message can still be had after the store is closed.
  std::string message(int code) const override { return sqlite3_errstr(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    // The low byte of an extended code is its primary code: 517 is 2 * 256 + 5, so it counts as
    // SQLITE_BUSY, and 1032 is 4 * 256 + 8, SQLITE_READONLY. Codes without a portable meaning keep
    // their full value in this category.
    switch (code & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: return std::errc::device_or_resource_busy;
      case SQLITE_PERM:
      case SQLITE_AUTH: return std::errc::permission_denied;
      case SQLITE_READONLY: return std::errc::read_only_file_system;
      case SQLITE_NOMEM: return std::errc::not_enough_memory;
      case SQLITE_FULL: return std::errc::no_space_on_device;
      case SQLITE_IOERR: return std::errc::io_error;
      default: return {code, *this};
    }
  }
};

}  // namespace

std::error_code RegistryError(int code) {
  // Error categories are compared by address and error codes hold a pointer to theirs, so there
  // must be one instance that outlives them.
  static const SqliteCategory category;
  return code == 0 ? std::error_code() : std::error_code(code, category);
}

}  // namespace Tessel
