// The Windows half of the named event: a kernel event with an access list,
// in the Administrators' private namespace for a privileged holder, else
// under its Global\ name. Only what differs from the POSIX half lives here.
#include "system/impl/named_event_impl.h"

#include <cwctype>
#include <string_view>

#include "tessel/sys/private_namespace.h"
#include "tessel/sys/trust.h"
#include "tessel/sys/win32.h"

namespace Tessel {
namespace {

// The namespace every privileged holder's names live in.
constexpr wchar_t kNamespace[] = L"Tessel";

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

// `name` without the session prefix ("Global\" or "Local\") it may carry,
// which means nothing inside a private namespace.
std::wstring WithoutSessionPrefix(const std::wstring& name) {
  for (const std::wstring_view prefix : {L"Global\\", L"Local\\"}) {
    if (name.size() < prefix.size()) continue;
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; ++i) {
      same = std::towlower(name[i]) == std::towlower(prefix[i]);
    }
    if (same) return name.substr(prefix.size());
  }
  return name;
}

// Where `name` lives for this process. A privileged one (SYSTEM, or an
// elevated administrator) takes it in the Administrators' namespace, where
// no standard user can take it first; `names` is left open then, and
// `object` is the event's full name. Anyone else, and every process where
// the system has no private namespaces (Wine), uses `name` as it is.
std::error_code Place(const std::wstring& name, bool create, Sys::PrivateNamespace& names,
                      std::wstring& object) {
  object = name;
  if (!Sys::IsPrivileged()) return {};
  const std::error_code error = Sys::PrivateNamespace::Open(kNamespace, create, names);
  if (error == std::errc::function_not_supported) return {};
  if (error) return error;
  object = names.ObjectName(WithoutSessionPrefix(name));
  return {};
}

}  // namespace

struct NamedEventImpl::Native {
  Sys::PrivateNamespace names;  // open for as long as the event is held there
  Sys::UniqueHandle event;
  Sys::UniqueHandle interrupt{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

std::unique_ptr<NamedEventImpl> NamedEventImpl::Take(const std::string& name, int32_t* keeper) {
  if (keeper) *keeper = 0;
  std::wstring wide;
  if (Sys::ToWide(name, wide) || wide.empty()) return nullptr;
  auto native = std::make_unique<Native>();
  std::wstring object;
  // A failure of any kind counts as an instance there already.
  if (Place(wide, true, native->names, object)) return nullptr;
  EventSecurity security;
  native->event.Reset(CreateEventW(security.Attributes(), FALSE, FALSE, object.c_str()));
  if (!native->event || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  return std::unique_ptr<NamedEventImpl>(new NamedEventImpl(std::move(native)));
}

bool NamedEventImpl::Signal(const std::string& name) {
  std::wstring wide;
  if (Sys::ToWide(name, wide) || wide.empty()) return false;
  Sys::PrivateNamespace names;
  std::wstring object;
  if (Place(wide, false, names, object)) return false;  // no namespace: nobody holds it
  // The only right another user's event grants.
  const Sys::UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, object.c_str()));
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

// The copies live in the process, closed by the system when it ends. The
// namespace goes along: it is gone, with the name in it, once no process
// holds it, and a later holder would then take the name in a new one.
bool NamedEventImpl::KeepWhileRunning(int32_t pid) {
  const Sys::UniqueHandle child(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid)));
  if (!child) return false;
  HANDLE copy = nullptr;
  if (native_->names && !DuplicateHandle(GetCurrentProcess(), native_->names.Get(), child.Get(),
                                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  return DuplicateHandle(GetCurrentProcess(), native_->event.Get(), child.Get(), &copy, SYNCHRONIZE,
                         FALSE, 0) != FALSE;
}

}  // namespace Tessel
