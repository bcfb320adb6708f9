// A key of the machine or user registry store and its typed values: the
// system's registry on Windows, a store file per root on POSIX.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Tessel {

enum class RegistryRoot {
  ClassesRoot,
  CurrentUser,
  LocalMachine,
  Users,
  PerformanceData,
  CurrentConfig
};

inline constexpr RegistryRoot HKEY_CLASSES_ROOT = RegistryRoot::ClassesRoot;
inline constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::CurrentUser;
inline constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LocalMachine;
inline constexpr RegistryRoot HKEY_USERS = RegistryRoot::Users;
inline constexpr RegistryRoot HKEY_PERFORMANCE_DATA = RegistryRoot::PerformanceData;
inline constexpr RegistryRoot HKEY_CURRENT_CONFIG = RegistryRoot::CurrentConfig;

// Value types, numbered as Windows numbers them.
enum RegistryType : uint32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
};

class WinRegistryImpl;

// The key at `path` (backslash-separated) under `root`. A read-only key must
// exist; a writeable one is created on first use, volatile (gone after a
// reboot) unless `persistent`. With `currentUser`, HKEY_CURRENT_USER means
// the user of the active console session when there is one.
// Threading: one thread at a time uses a key; keys are independent.
//
// Failures of the store itself carry the store's own code as the
// exception's code (Windows: the registry's Win32 code; POSIX: the SQLite
// stand-in's extended result code); RegistryError turns it into an
// std::error_code that tells its text and compares equal to its portable
// meaning (std::errc::permission_denied, device_or_resource_busy, ...).
// Errors that are no store failure carry 0.
//
// Names keep within Windows' own limits: at most 512 levels of at most 255
// characters each, value names of at most 16,383 characters (UTF-16 units).
// Any use of a key or value beyond them raises InvalidArgumentException
// with a one-line message (Exists answers false).
class RegistryKey {
 public:
  RegistryKey(RegistryRoot root, const std::string& path, bool readOnly, bool currentUser = false,
              bool persistent = true);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // "HKEY_LOCAL_MACHINE\<path>", as messages name the key.
  std::string Name() const;
  // The file of the store that holds the key; empty for a root without one.
  std::string StoreFile() const;

  bool Exists(const std::string& valueName);
  // A DWORD or big-endian DWORD value's four bytes as stored.
  uint32_t GetInt(const std::string& valueName);
  // A string, expandable string or link value, never expanded.
  std::string GetString(const std::string& valueName);
  void SetInt(const std::string& valueName, uint32_t value);
  void SetString(const std::string& valueName, const std::string& value);
  // Appends the names of the direct sub-keys.
  void SubKeys(std::vector<std::string>& keys);

  // For tools that show any value: the names of the key's values in name
  // order, a value's type (a RegistryType, or whatever number another writer
  // stored) and its bytes as stored. A missing value raises
  // NotFoundException with its full name.
  void ValueNames(std::vector<std::string>& names);
  uint32_t GetType(const std::string& valueName);
  std::string GetBinary(const std::string& valueName);

  // Removing needs a key opened writeable; neither creates the key. A missing
  // key raises NotFoundException "Cannot open registry key: <key name>", a
  // missing value NotFoundException with its full name.
  void DeleteValue(const std::string& valueName);
  // Removes the key with its sub-keys and values.
  void DeleteKey();

 private:
  // Throws when the key's path or `valueName` is beyond the limits.
  void CheckNames(const std::string* valueName = nullptr) const;

  std::unique_ptr<WinRegistryImpl> impl_;
  std::optional<std::string> refusal_;  // why the key's path is refused
};

// A store failure's code (an exception's Code()) in the store's own error
// category; empty for 0.
std::error_code RegistryError(int code);

}  // namespace Tessel
