// The Windows half of the registry: the real registry through advapi32, in
// its 64-bit view. Only what differs from the POSIX half lives here.
#include "system/impl/win_registry_impl.h"

// After RegistryKey's header: from here on HKEY_LOCAL_MACHINE and its kin
// are the system's macros, and RegistryKey's roots are RegistryRoot::*.
#include <windows.h>

#include <algorithm>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/foundation/system/console_user_impersonation.h"
#include "tessel/sys/win32.h"

namespace Tessel {
namespace {

// A root's system handle paired with the text that KeyName() puts before the path; both are
// constants, so a Root owns nothing.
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
  // Reached only by a value outside the enumeration: it works on HKEY_LOCAL_MACHINE, while the
  // name shows that the root was not recognised.
  return {HKEY_LOCAL_MACHINE, "(UNKNOWN)"};
}

// Without this flag a 32-bit process would be redirected to a separate copy of some keys.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// A name the registry can hold: text that is not UTF-8 is refused rather
// than turned into another name (an empty one is the key's default value).
std::wstring Name(const std::string& utf8) {
  std::wstring wide;
  // A true result from ToWide means failure, here and in the other callers.
  if (Sys::ToWide(utf8, wide)) {
    TESSEL_THROW(InvalidArgumentException, "registry name is not UTF-8", utf8);
  }
  return wide;
}

// Opens the key when it is already there, and then `options` has no effect: an existing persistent
// key does not become volatile. On success the caller must close `*key`.
LSTATUS Create(HKEY parent, const std::wstring& path, DWORD options, HKEY* key) {
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, options,
                         KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kView, nullptr, key,
                         nullptr);
}

// The system would make every missing ancestor volatile too, and no
// persistent key may then be created beside it: only the leaf is volatile.
LSTATUS CreateVolatile(HKEY root, const std::wstring& path, HKEY* key) {
  // For `A\B\C` the last backslash is at 3: `A\B` is created or opened as persistent, then `C` as
  // volatile below it. A path of one level has no ancestors to protect and goes straight to
  // Create.
  const std::size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return Create(root, path, REG_OPTION_VOLATILE, key);
  HKEY parent = nullptr;
  LSTATUS status = Create(root, path.substr(0, slash), REG_OPTION_NON_VOLATILE, &parent);
  if (status != ERROR_SUCCESS) return status;
  status = Create(parent, path.substr(slash + 1), REG_OPTION_VOLATILE, key);
  // The leaf's handle does not depend on its parent's, so the parent can be closed whether or not
  // the leaf was created.
  RegCloseKey(parent);
  return status;
}

}  // namespace

// The state behind WinRegistryImpl. The constructor fills the first seven fields by position, so a
// field added or moved among them must be matched there. Get, Set, SubKeys and ValueNames share
// the handle that Key() caches; Exists and DeleteValue open and close their own.
struct WinRegistryImpl::Native {
  HKEY root;
  // True only when `root` came from RegOpenCurrentUser and must be closed; the predefined roots
  // are not ours to close.
  bool ownsRoot = false;
  std::string rootName;
  std::string path;
  std::optional<std::wstring> widePath;  // none when the path is not UTF-8
  bool readOnly;
  bool persistent;
  // Null until Key() first succeeds, and again after DeleteKey.
  HKEY key = nullptr;
  int lastError = 0;

  ~Native() {
    if (key) RegCloseKey(key);
    if (ownsRoot) RegCloseKey(root);
  }

  std::string KeyName() const { return rootName + "\\" + path; }

  // The constructor accepts a path that is not UTF-8 and the refusal comes here, on first use.
  // Exists tests the field directly instead, so that it can answer false without an exception.
  const std::wstring& WidePath() const {
    if (!widePath) TESSEL_THROW(InvalidArgumentException, "registry name is not UTF-8", path);
    return *widePath;
  }

  // Records the code before throwing, so LastError() still has it after the exception is caught.
  // `missing` picks the exception's type, whatever the status is.
  [[noreturn]] void Fail(LSTATUS status, bool missing, const std::string& what) {
    lastError = static_cast<int>(status);
    if (missing) TESSEL_THROW(NotFoundException, what, lastError);
    TESSEL_THROW(SystemException, what, lastError);
  }

  // The key opened: for reading, or created and opened for writing.
  HKEY Key() {
    if (key) return key;
    const std::wstring& wide = WidePath();
    LSTATUS status;
    // Reading must not create anything, so a read-only key is opened as it stands; the writing
    // branch creates whatever levels are missing.
    if (readOnly) {
      status = RegOpenKeyExW(root, wide.c_str(), 0, KEY_READ | kView, &key);
    } else {
      status = persistent ? Create(root, wide, REG_OPTION_NON_VOLATILE, &key)
                          : CreateVolatile(root, wide, &key);
    }
    if (status != ERROR_SUCCESS) {
      // A failed call need not leave the handle null, and a leftover value would be returned by
      // the next Key() and closed by the destructor.
      key = nullptr;
      // A failure to open for reading is reported as not found, one to create or open for writing
      // as a system error.
      Fail(status, readOnly, "Cannot open registry key: " + KeyName());
    }
    return key;
  }
};

WinRegistryImpl::WinRegistryImpl(RegistryRoot root, std::string path, bool readOnly,
                                 bool currentUser, bool persistent)
    : native_(new Native{SystemRoot(root).key, false, SystemRoot(root).name, path, std::nullopt,
                         readOnly, persistent}) {
  std::wstring wide;
  // KeyName() keeps the caller's spelling of the path, while the calls to the system use the
  // normalised one.
  if (!Sys::ToWide(NormalizeKeyPath(path), wide)) native_->widePath = std::move(wide);
  if (!currentUser) return;
  // The console user's own hive, when this process may act as that user.
  ConsoleUserImpersonation impersonation;
  if (!impersonation.Active()) return;
  HKEY hive = nullptr;
  const REGSAM access = readOnly ? KEY_READ : KEY_READ | KEY_WRITE;
  // The system picks the hive by the user the thread is impersonating, so this must come before
  // Revert(). Access is checked at opening, so the handle stays usable afterwards. On failure the
  // root chosen by the caller stays in place.
  if (RegOpenCurrentUser(access, &hive) == ERROR_SUCCESS) {
    native_->root = hive;
    native_->ownsRoot = true;
    native_->rootName = "(UNKNOWN)";
  }
  impersonation.Revert();
}

WinRegistryImpl::~WinRegistryImpl() = default;

std::string WinRegistryImpl::KeyName() const { return native_->KeyName(); }

int WinRegistryImpl::LastError() const { return native_->lastError; }

// Opens the key by itself rather than through Key(), which would create a missing key when this
// object is writable. The last error is left alone, and a name that is not UTF-8 gives false where
// Get would throw.
bool WinRegistryImpl::Exists(const std::string& valueName) {
  std::wstring name;
  if (!native_->widePath || Sys::ToWide(valueName, name)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(native_->root, native_->widePath->c_str(), 0, KEY_READ | kView, &key) !=
      ERROR_SUCCESS)
    return false;
  const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::optional<RegistryValue> WinRegistryImpl::Get(const std::string& valueName) {
  const std::wstring name = Name(valueName);
  HKEY key = native_->Key();
  // The value may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) {
      // A missing value is an ordinary answer, so it leaves 0 as the last error; other failures
      // leave their code. Both return none.
      native_->lastError = status == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(status);
      return std::nullopt;
    }
    // The bytes are kept raw, including a string's terminator if one was stored.
    RegistryValue value{type, std::string(size, '\0')};
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(value.data.data()), &size);
    // The value has outgrown the buffer: ask for the size again.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) {
      native_->lastError = static_cast<int>(status);
      return std::nullopt;
    }
    // Type and size come from the second call, since the value may have been replaced in between:
    // if 8 bytes were announced and 4 read, the data is cut to 4.
    value.type = type;
    value.data.resize(size);
    return value;
  }
  return std::nullopt;
}

void WinRegistryImpl::Set(const std::string& valueName, const RegistryValue& value) {
  const std::wstring name = Name(valueName);
  HKEY key = native_->Key();
  // The bytes are stored as given, so a string must already carry its terminator, as SetString
  // ensures.
  const LSTATUS status = RegSetValueExW(key, name.c_str(), 0, value.type,
                                        reinterpret_cast<const BYTE*>(value.data.data()),
                                        static_cast<DWORD>(value.data.size()));
  if (status != ERROR_SUCCESS) {
    native_->Fail(status, false, "Failed to set registry value: " + ValueName(valueName));
  }
}

void WinRegistryImpl::SubKeys(std::vector<std::string>& keys) {
  HKEY key = native_->Key();
  DWORD count = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0; i < count; ++i) {
    wchar_t name[256];
    // Going in, the length is the buffer's capacity: 255 characters, the longest key name, and the
    // terminator. Coming out, it is the name's length without the terminator, so it must be set
    // again for each key.
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      keys.push_back(Sys::ToUtf8({name, length}));
  }
}

void WinRegistryImpl::ValueNames(std::vector<std::string>& names) {
  HKEY key = native_->Key();
  std::vector<std::string> found;
  // Room for the longest value name, 16383 characters, and its terminator.
  std::vector<wchar_t> name(16384);
  for (DWORD i = 0;; ++i) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      // Names gathered so far are in `found`, so the caller's list is unchanged when this throws.
      native_->Fail(status, false, "Cannot read registry key: " + KeyName());
    }
    found.push_back(Sys::ToUtf8({name.data(), length}));
  }
  // Only the new names are sorted, by their UTF-8 bytes; what the caller's list already held stays
  // in front, in its own order.
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
}

void WinRegistryImpl::DeleteValue(const std::string& valueName) {
  Native& n = *native_;
  if (n.readOnly) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", KeyName());
  const std::wstring name = Name(valueName);
  HKEY key = nullptr;
  // Opened rather than created, so deleting from a missing key reports it as not found and leaves
  // no empty key behind.
  LSTATUS status = RegOpenKeyExW(n.root, n.WidePath().c_str(), 0, KEY_SET_VALUE | kView, &key);
  if (status != ERROR_SUCCESS) n.Fail(status, true, "Cannot open registry key: " + KeyName());
  status = RegDeleteValueW(key, name.c_str());
  // Closed before the status is looked at, because both failure branches throw.
  RegCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) TESSEL_THROW(NotFoundException, ValueName(valueName));
  if (status != ERROR_SUCCESS) {
    n.Fail(status, false, "Failed to delete registry value: " + ValueName(valueName));
  }
}

void WinRegistryImpl::DeleteKey() {
  Native& n = *native_;
  if (n.readOnly) TESSEL_THROW(InvalidArgumentException, "registry key is read-only", KeyName());
  // An empty path stands for the root itself, whose whole tree must not be deleted.
  if (n.WidePath().empty()) {
    TESSEL_THROW(InvalidArgumentException, "cannot delete a root", KeyName());
  }
  // A handle to a deleted key fails in later calls. With the cache cleared, the next Key() opens
  // the path afresh, or creates it again when writing.
  if (n.key) {
    RegCloseKey(n.key);
    n.key = nullptr;
  }
  // Removes the key with its values and all the keys below it.
  const LSTATUS status = RegDeleteTreeW(n.root, n.WidePath().c_str());
  if (status == ERROR_FILE_NOT_FOUND) {
    TESSEL_THROW(NotFoundException, "Cannot open registry key: " + KeyName(), 0);
  }
  if (status != ERROR_SUCCESS) n.Fail(status, false, "Failed to delete registry key: " + KeyName());
}

std::string WinRegistryImpl::StoreFile() const { return std::string(); }

// Turns a code kept as int by Fail or Get back into the system's unsigned form.
std::error_code RegistryError(int code) {
  return Sys::Win32Error(static_cast<unsigned long>(code));
}

}  // namespace Tessel
