// The registry over SQLite: one database file per root ("hive"), keys and
// typed values stored the way Windows types them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/foundation/system/registry_key.h"

struct sqlite3;

namespace Tessel {

enum RegistryType : uint32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
};

struct RegistryValue {
  uint32_t type = 0;
  std::string data;  // raw bytes; strings as UTF-16LE with a terminator
};

// Where a root's keys live. An empty `file` means the root has no store.
struct RegistryHive {
  std::string name;  // "HKEY_LOCAL_MACHINE", or "(UNKNOWN)" for a user's own hive
  std::string file;
  bool shared = false;                // other users may read it: 0644, not 0600
  std::optional<uid_t> owner;         // chown new files to this user
  static RegistryHive ForRoot(RegistryRoot root);
  static std::optional<RegistryHive> ForConsoleUser();
};

// One open database connection.
class RegistryStore {
 public:
  // Opens read-only (nullptr when the file is missing or unreadable) or for
  // writing (creating the file and its directory; nullptr on failure).
  static std::unique_ptr<RegistryStore> Open(const RegistryHive& hive, bool write);
  ~RegistryStore();

  bool KeyExists(const std::string& path);
  // Creates the key and missing ancestors; false when the store refuses.
  bool CreateKey(const std::string& path, bool persistent);
  std::optional<RegistryValue> Get(const std::string& path, const std::string& name);
  bool Set(const std::string& path, const std::string& name, const RegistryValue& value);
  std::optional<std::vector<std::string>> SubKeys(const std::string& path);

 private:
  explicit RegistryStore(sqlite3* db);
  sqlite3* db_;
  std::string bootId_;
};

class WinRegistryImpl {
 public:
  WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly, bool currentUser,
                  bool persistent);

  std::string KeyName() const;
  std::string ValueName(const std::string& valueName) const;

  bool Exists(const std::string& valueName);
  // The value, or none when it is missing; opens the key first.
  std::optional<RegistryValue> Get(const std::string& valueName);
  void Set(const std::string& valueName, const RegistryValue& value);
  void SubKeys(std::vector<std::string>& keys);

 private:
  RegistryStore& Key();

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
