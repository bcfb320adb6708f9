// The Windows half of the test support's file and environment helpers.
#include "tessel/testing/helpers.h"

#include <stdlib.h>
#include <windows.h>

// After windows.h.
#include <aclapi.h>

#include <map>

#include "tessel/sys/mutex.h"
#include "wide.h"

namespace Tessel::Testing {

// Held open without sharing deletion, a file can be neither replaced,
// renamed, removed nor renamed over (a read-only attribute does not stop
// every rename).
bool SetImmutable(const std::filesystem::path& file, bool on) {
  static Mutex mutex;
  static std::map<std::filesystem::path, HANDLE> held;
  MutexLock lock(mutex);
  const auto it = held.find(file);
  if (!on) {
    if (it == held.end()) return false;
    CloseHandle(it->second);
    held.erase(it);
    return true;
  }
  if (it != held.end()) return true;
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  held.emplace(file, handle);
  return true;
}

std::optional<unsigned> FileMode(const std::filesystem::path&) { return std::nullopt; }

bool LetEveryoneWrite(const std::filesystem::path& file) {
  Sys::LocalMemory descriptor;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (Sys::DescriptorFromSddl(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", descriptor) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
    return false;
  }
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// Through the trust check's own reading of an access list, asked about
// reading.
std::optional<bool> OthersMayRead(const std::filesystem::path& file) {
  const Sys::UniqueHandle handle(CreateFileW(file.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (!handle) return std::nullopt;
  const Sys::Status status = Sys::CheckTrustedFile(handle.Get(), FILE_READ_DATA | GENERIC_READ);
  if (!status.Ok() && status.Code() != std::errc::permission_denied) return std::nullopt;
  return !status.Ok();
}

// The C library keeps a copy of its own beside the system's block.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide = Wide(name);
  _wputenv_s(wide.c_str(), value ? Wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wide.c_str(), value ? Wide(*value).c_str() : nullptr);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  wchar_t old[32768];
  const DWORD length = GetEnvironmentVariableW(Wide(name).c_str(), old, 32768);
  if (length > 0 && length < 32768) {
    old_ = Sys::ToUtf8({old, length});
  }
  SetEnvironment(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnvironment(name_, old_); }

}  // namespace Tessel::Testing
