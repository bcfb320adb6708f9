// The Windows half of the named event: a Global\ kernel event with an access
// list. Only what differs from the POSIX half lives here.
#include "system/impl/named_event_impl.h"

#include "tessel/sys/win32.h"

namespace Tessel {
namespace {

// The creator may do anything with the event; everyone else may only set
// it (EVENT_MODIFY_STATE), not wait on it.
class EventSecurity {
 public:
  EventSecurity() {
    std::wstring sid;
    if (Sys::CurrentUserSid(sid)) return;
    if (Sys::DescriptorFromSddl(L"D:P(A;;GA;;;" + sid + L")(A;;0x0002;;;WD)", descriptor_)) return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.get();
    attributes_.bInheritHandle = FALSE;
  }

  // Null when no descriptor could be made: the event then gets none.
  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  Sys::LocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

struct NamedEventImpl::Native {
  Sys::UniqueHandle event;
  Sys::UniqueHandle interrupt{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

std::unique_ptr<NamedEventImpl> NamedEventImpl::Take(const std::string& name, int32_t* keeper) {
  if (keeper) *keeper = 0;
  std::wstring wide;
  if (Sys::ToWide(name, wide) || wide.empty()) return nullptr;
  EventSecurity security;
  auto native = std::make_unique<Native>();
  native->event.Reset(CreateEventW(security.Attributes(), FALSE, FALSE, wide.c_str()));
  // A failure of any kind counts as an instance there already.
  if (!native->event || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  return std::unique_ptr<NamedEventImpl>(new NamedEventImpl(std::move(native)));
}

bool NamedEventImpl::Signal(const std::string& name) {
  std::wstring wide;
  if (Sys::ToWide(name, wide) || wide.empty()) return false;
  // The only right another user's event grants.
  const Sys::UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str()));
  return event && SetEvent(event.Get());
}

NamedEventImpl::NamedEventImpl(std::unique_ptr<Native> native) : native_(std::move(native)) {}
NamedEventImpl::~NamedEventImpl() = default;

bool NamedEventImpl::Wait() {
  HANDLE handles[] = {native_->event.Get(), native_->interrupt.Get()};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_OBJECT_0 + 1 || result == WAIT_FAILED) return false;
  }
}

void NamedEventImpl::Interrupt() { SetEvent(native_->interrupt.Get()); }

bool NamedEventImpl::KeepWhileRunning(int32_t pid) {
  const Sys::UniqueHandle child(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid)));
  if (!child) return false;
  // The copy lives in the child, closed by the system when the child ends.
  HANDLE copy = nullptr;
  return DuplicateHandle(GetCurrentProcess(), native_->event.Get(), child.Get(), &copy, SYNCHRONIZE,
                         FALSE, 0) != FALSE;
}

}  // namespace Tessel
