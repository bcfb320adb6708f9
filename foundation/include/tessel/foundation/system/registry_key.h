// A key of the machine or user registry store and its typed values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tessel {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users, PerformanceData, CurrentConfig };

inline constexpr RegistryRoot HKEY_CLASSES_ROOT = RegistryRoot::ClassesRoot;
inline constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::CurrentUser;
inline constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LocalMachine;
inline constexpr RegistryRoot HKEY_USERS = RegistryRoot::Users;
inline constexpr RegistryRoot HKEY_PERFORMANCE_DATA = RegistryRoot::PerformanceData;
inline constexpr RegistryRoot HKEY_CURRENT_CONFIG = RegistryRoot::CurrentConfig;

class WinRegistryImpl;

// The key at `path` (backslash-separated) under `root`. A read-only key must
// exist; a writeable one is created on first use, volatile (gone after a
// reboot) unless `persistent`. With `currentUser`, HKEY_CURRENT_USER means
// the user of the active console session when there is one.
// One thread at a time uses a key.
class RegistryKey {
 public:
  RegistryKey(RegistryRoot root, const std::string& path, bool readOnly, bool currentUser = false,
              bool persistent = true);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool Exists(const std::string& valueName);
  // A DWORD or big-endian DWORD value's four bytes as stored.
  uint32_t GetInt(const std::string& valueName);
  // A string, expandable string or link value, never expanded.
  std::string GetString(const std::string& valueName);
  void SetInt(const std::string& valueName, uint32_t value);
  void SetString(const std::string& valueName, const std::string& value);
  // Appends the names of the direct sub-keys.
  void SubKeys(std::vector<std::string>& keys);

 private:
  std::unique_ptr<WinRegistryImpl> impl_;
};

}  // namespace Tessel
