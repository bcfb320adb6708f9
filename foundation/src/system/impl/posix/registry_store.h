// One root's keys and typed values in an SQLite database. Failures report
// SQLite's extended result code, so that a busy store (5, 517, ...), a
// read-only one (8, 1032, ...) and a corrupt one (11, 26) can be told apart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/impl/posix/registry_hive.h"
#include "system/impl/registry_value.h"

struct sqlite3;

namespace Tessel {

// One open connection. Key paths are normalised: backslash-separated,
// without empty segments; "" is the root itself.
class RegistryStore {
 public:
  // Opens read-only (a missing file is no failure: `error` stays 0) or for
  // writing, creating the file and its directory. On failure, null with the
  // SQLite result code in `error`.
  static std::unique_ptr<RegistryStore> Open(const RegistryHive& hive, bool write, int& error);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // The result code of the last operation's failure; 0 when it did not fail.
  int Error() const { return error_; }

  bool KeyExists(const std::string& path);
  // Creates the key and missing ancestors; false when the store refuses.
  bool CreateKey(const std::string& path, bool persistent);
  std::optional<RegistryValue> Get(const std::string& path, const std::string& name);
  bool Set(const std::string& path, const std::string& name, const RegistryValue& value);
  // Direct sub-keys and values, by name ignoring case; none on failure.
  std::optional<std::vector<std::string>> SubKeys(const std::string& path);
  std::optional<std::vector<std::string>> ValueNames(const std::string& path);
  // `removed` tells whether the value was there; false on failure.
  bool DeleteValue(const std::string& path, const std::string& name, bool& removed);
  // Removes the key with everything below it; false on failure.
  bool DeleteKey(const std::string& path);

 private:
  explicit RegistryStore(sqlite3* db);
  bool Fail(int code);

  sqlite3* db_;
  std::string bootId_;
  int error_ = 0;
};

}  // namespace Tessel
