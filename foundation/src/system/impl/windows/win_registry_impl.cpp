#include "win_registry_impl.h"

// After RegistryKey's header: from here on HKEY_LOCAL_MACHINE and its kin
// are the system's macros, and RegistryKey's roots are RegistryRoot::*.
#include <windows.h>

#include <algorithm>

#include "impl/windows/win32.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/foundation/system/console_user_impersonation.h"

namespace Tessel {
namespace {

struct Root {
  HKEY key;
  const char* name;
};

Root SystemRoot(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot: return {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"};
    case RegistryRoot::CurrentUser: return {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"};
    case RegistryRoot::LocalMachine: return {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"};
    case RegistryRoot::Users: return {HKEY_USERS, "HKEY_USERS"};
    case RegistryRoot::PerformanceData: return {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"};
    case RegistryRoot::CurrentConfig: return {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"};
  }
  return {HKEY_LOCAL_MACHINE, "(UNKNOWN)"};
}

constexpr REGSAM kView = KEY_WOW64_64KEY;

std::wstring Name(const std::string& utf8) {
  return utf8.empty() ? std::wstring() : Win32::Wide(utf8);
}

// Without empty segments, as the Linux stand-in stores paths.
std::wstring KeyPath(const std::string& path) {
  std::string normal;
  for (const std::string& segment : Split(path, "\\")) {
    if (!normal.empty()) normal += '\\';
    normal += segment;
  }
  return Name(normal);
}

LSTATUS Create(HKEY parent, const std::wstring& path, DWORD options, HKEY* key) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, options,
                         KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kView, nullptr, key,
                         nullptr);
}

// The system would make every missing ancestor volatile too, and no
// persistent key may then be created beside it: only the leaf is volatile.
LSTATUS CreateVolatile(HKEY root, const std::wstring& path, HKEY* key) {
  const std::size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return Create(root, path, REG_OPTION_VOLATILE, key);
  HKEY parent = nullptr;
  LSTATUS status = Create(root, path.substr(0, slash), REG_OPTION_NON_VOLATILE, &parent);
  if (status != ERROR_SUCCESS) return status;
  status = Create(parent, path.substr(slash + 1), REG_OPTION_VOLATILE, key);
  RegCloseKey(parent);
  return status;
}

}  // namespace

WinRegistryImpl::WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly,
                                 bool currentUser, bool persistent)
    : root_(SystemRoot(root).key),
      rootName_(SystemRoot(root).name),
      path_(std::move(path)),
      widePath_(KeyPath(path_)),
      readOnly_(readOnly),
      persistent_(persistent) {
  if (!currentUser) return;
  // The console user's own hive, when this process may act as that user.
  ConsoleUserImpersonation impersonation;
  if (!impersonation.Active()) return;
  HKEY hive = nullptr;
  const REGSAM access = readOnly_ ? KEY_READ : KEY_READ | KEY_WRITE;
  if (RegOpenCurrentUser(access, &hive) == ERROR_SUCCESS) {
    root_ = hive;
    ownsRoot_ = true;
    rootName_ = "(UNKNOWN)";
  }
  impersonation.Revert();
}

WinRegistryImpl::~WinRegistryImpl() {
  if (key_) RegCloseKey(key_);
  if (ownsRoot_) RegCloseKey(root_);
}

std::string WinRegistryImpl::KeyName() const { return rootName_ + "\\" + path_; }

std::string WinRegistryImpl::ValueName(const std::string& valueName) const {
  return valueName.empty() ? KeyName() : KeyName() + "\\" + valueName;
}

HKEY WinRegistryImpl::Key() {
  if (key_) return key_;
  LSTATUS status;
  if (readOnly_) {
    status = RegOpenKeyExW(root_, widePath_.c_str(), 0, KEY_READ | kView, &key_);
    if (status != ERROR_SUCCESS) {
      key_ = nullptr;
      lastError_ = static_cast<int>(status);
      TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(), lastError_);
    }
  } else {
    status = persistent_ ? Create(root_, widePath_, REG_OPTION_NON_VOLATILE, &key_)
                         : CreateVolatile(root_, widePath_, &key_);
    if (status != ERROR_SUCCESS) {
      key_ = nullptr;
      lastError_ = static_cast<int>(status);
      TESSEL_THROW(SystemException, "Cannot open registry key: " + KeyName(), lastError_);
    }
  }
  return key_;
}

bool WinRegistryImpl::Exists(const std::string& valueName) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root_, widePath_.c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
    return false;
  const LSTATUS status =
      RegQueryValueExW(key, Name(valueName).c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::optional<RegistryValue> WinRegistryImpl::Get(const std::string& valueName) {
  HKEY key = Key();
  const std::wstring name = Name(valueName);
  // The value may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) {
      lastError_ = status == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(status);
      return std::nullopt;
    }
    RegistryValue value{type, std::string(size, '\0')};
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data.data()), &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) {
      lastError_ = static_cast<int>(status);
      return std::nullopt;
    }
    value.type = type;
    value.data.resize(size);
    return value;
  }
  return std::nullopt;
}

void WinRegistryImpl::Set(const std::string& valueName, const RegistryValue& value) {
  HKEY key = Key();
  const LSTATUS status = RegSetValueExW(key, Name(valueName).c_str(), 0, value.type,
                                        reinterpret_cast<const BYTE*>(value.data.data()),
                                        static_cast<DWORD>(value.data.size()));
  if (status != ERROR_SUCCESS) {
    lastError_ = static_cast<int>(status);
    TESSEL_THROW(SystemException, "Failed to set registry value: " + ValueName(valueName),
                 lastError_);
  }
}

void WinRegistryImpl::SubKeys(std::vector<std::string>& keys) {
  HKEY key = Key();
  DWORD count = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0; i < count; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      keys.push_back(Win32::Narrow(name, length));
  }
}

void WinRegistryImpl::ValueNames(std::vector<std::string>& names) {
  HKEY key = Key();
  std::vector<std::string> found;
  std::vector<wchar_t> name(16384);
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      lastError_ = static_cast<int>(status);
      TESSEL_THROW(SystemException, "Cannot read registry key: " + KeyName(), lastError_);
    }
    found.push_back(Win32::Narrow(name.data(), length));
  }
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
}

void WinRegistryImpl::DeleteValue(const std::string& valueName) {
  if (readOnly_) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", KeyName());
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(root_, widePath_.c_str(), 0, KEY_SET_VALUE | kView, &key);
  if (status != ERROR_SUCCESS) {
    lastError_ = static_cast<int>(status);
    TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(), lastError_);
  }
  status = RegDeleteValueW(key, Name(valueName).c_str());
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) TESSEL_THROW(NotFoundException, ValueName(valueName));
  if (status != ERROR_SUCCESS) {
    lastError_ = static_cast<int>(status);
    TESSEL_THROW(SystemException, "Failed to delete registry value: " + ValueName(valueName),
                 lastError_);
  }
}

void WinRegistryImpl::DeleteKey() {
  if (readOnly_) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", KeyName());
  if (widePath_.empty()) TESSEL_THROW(InvalidArgumentException, "cannot delete a root", KeyName());
  if (key_) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  LSTATUS status = RegDeleteTreeW(root_, widePath_.c_str());
  if (status == ERROR_FILE_NOT_FOUND) {
    TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(), 0);
  }
  if (status != ERROR_SUCCESS) {
    lastError_ = static_cast<int>(status);
    TESSEL_THROW(SystemException, "Failed to delete registry key: " + KeyName(), lastError_);
  }
}

std::string WinRegistryImpl::StoreFile() const { return std::string(); }

std::string RegistryErrorText(int code) { return Win32::ErrorText(static_cast<DWORD>(code)); }

}  // namespace Tessel
