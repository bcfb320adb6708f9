#include "named_event_impl.h"

#include <sddl.h>

#include <vector>

namespace Tessel {
namespace {

// The user this process runs as, as SDDL names a SID.
std::wstring UserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  Win32::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size))
    return std::wstring();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return std::wstring();
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// The creator may do anything with the event; everyone else may only set
// it (EVENT_MODIFY_STATE), not wait on it.
class EventSecurity {
 public:
  EventSecurity() {
    const std::wstring sid = UserSid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;0x0002;;;WD)";
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~EventSecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }
  EventSecurity(const EventSecurity&) = delete;
  EventSecurity& operator=(const EventSecurity&) = delete;

  // Null when no descriptor could be made: the event then gets none.
  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::unique_ptr<NamedEventImpl> NamedEventImpl::Take(const std::string& name, int32_t* keeper) {
  if (keeper) *keeper = 0;
  const std::wstring wide = Win32::Wide(name);
  if (wide.empty()) return nullptr;
  EventSecurity security;
  Win32::Handle event(CreateEventW(security.Attributes(), FALSE, FALSE, wide.c_str()));
  // A failure of any kind counts as an instance there already.
  if (!event || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  return std::unique_ptr<NamedEventImpl>(new NamedEventImpl(std::move(event)));
}

bool NamedEventImpl::Signal(const std::string& name) {
  const std::wstring wide = Win32::Wide(name);
  if (wide.empty()) return false;
  // The only right another user's event grants.
  Win32::Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str()));
  return event && SetEvent(event.Get());
}

NamedEventImpl::NamedEventImpl(Win32::Handle event)
    : event_(std::move(event)), interrupt_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

bool NamedEventImpl::Wait() {
  HANDLE handles[] = {event_.Get(), interrupt_.Get()};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_FAILED) return false;
  }
}

void NamedEventImpl::Interrupt() { SetEvent(interrupt_.Get()); }

bool NamedEventImpl::KeepWhileRunning(int32_t pid) {
  Win32::Handle child(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid)));
  if (!child) return false;
  // The copy lives in the child, closed by the system when the child ends.
  HANDLE copy = nullptr;
  return DuplicateHandle(GetCurrentProcess(), event_.Get(), child.Get(), &copy, SYNCHRONIZE, FALSE,
                         0) != FALSE;
}

}  // namespace Tessel
