// The Administrators' private namespace.
#include "tessel/sys/private_namespace.h"

#include <utility>

#include "tessel/sys/win32.h"

namespace Tessel::Sys {
namespace {

// Opens it and makes objects in it: SYSTEM and Administrators only.
constexpr wchar_t kNamespaceSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Two copies that open and close the namespace at the same time may each see
// it go between the other's create and open: a few rounds settle it.
constexpr int kAttempts = 16;

class Boundary {
 public:
  explicit Boundary(const std::wstring& name)
      : handle_(CreateBoundaryDescriptorW(name.c_str(), 0)) {}
  ~Boundary() {
    if (handle_) DeleteBoundaryDescriptor(handle_);
  }
  Boundary(const Boundary&) = delete;
  Boundary& operator=(const Boundary&) = delete;

  HANDLE Get() const { return handle_; }
  // Only a process whose token has the group enabled is within the boundary.
  std::error_code AddAdministrators() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
        !AddSIDToBoundaryDescriptor(&handle_, sid)) {
      return LastWin32Error();
    }
    return {};
  }

 private:
  HANDLE handle_;
};

}  // namespace

PrivateNamespace::PrivateNamespace(PrivateNamespace&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), alias_(std::move(other.alias_)) {}

PrivateNamespace& PrivateNamespace::operator=(PrivateNamespace&& other) noexcept {
  if (this != &other) {
    Reset();
    handle_ = std::exchange(other.handle_, nullptr);
    alias_ = std::move(other.alias_);
  }
  return *this;
}

void PrivateNamespace::Reset() {
  // Closing is not destroying: the namespace stays while others hold it.
  if (handle_) ClosePrivateNamespace(handle_, 0);
  handle_ = nullptr;
  alias_.clear();
}

std::wstring PrivateNamespace::ObjectName(std::wstring_view name) const {
  return alias_ + L"\\" + std::wstring(name);
}

std::error_code PrivateNamespace::Open(std::wstring_view alias, bool create,
                                       PrivateNamespace& opened) {
  opened.Reset();
  const std::wstring name(alias);
  SetLastError(ERROR_SUCCESS);
  Boundary boundary(name);
  if (!boundary.Get()) {
    // Wine's stub returns nothing and sets no code.
    const DWORD error = GetLastError();
    return Win32Error(error == ERROR_SUCCESS ? ERROR_CALL_NOT_IMPLEMENTED : error);
  }
  if (std::error_code error = boundary.AddAdministrators()) return error;
  LocalMemory descriptor;
  if (std::error_code error = DescriptorFromSddl(kNamespaceSddl, descriptor)) return error;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    HANDLE handle = nullptr;
    if (create) {
      handle = CreatePrivateNamespaceW(&attributes, boundary.Get(), name.c_str());
      if (!handle && GetLastError() != ERROR_ALREADY_EXISTS) return LastWin32Error();
    }
    if (!handle) handle = OpenPrivateNamespaceW(boundary.Get(), name.c_str());
    if (handle) {
      opened.handle_ = handle;
      opened.alias_ = name;
      return {};
    }
    error = GetLastError();
    if (!create) break;
    // Its last holder closed it between our create and open: make it again.
  }
  return Win32Error(error);
}

}  // namespace Tessel::Sys
