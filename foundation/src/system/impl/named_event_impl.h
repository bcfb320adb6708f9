// The platform's side of NamedEvent, declared once: each half defines these
// members and its own Native state.
//
// POSIX: every holder binds an abstract Unix socket named after the event;
// the system frees it when the holder ends, a signal is a connection, and
// only the holder accepts. Any user may bind such a name, so a privileged
// (root) holder also takes an flock on a file in a directory only root may
// write: among privileged processes that lock decides, and a socket name
// bound by a stranger is ignored. Beside the lock, a file every user may
// read lists the holder and the processes it keeps the name for, by id and
// start time, so that the name outlives a holder whose child runs on.
//
// Windows: a kernel event whose security descriptor lets any local user
// signal it but only its creator wait on it, so that nobody else can swallow
// the signals meant for the holder. A privileged holder (SYSTEM, or an
// elevated administrator) takes it in a private namespace bound to the
// Administrators group, in which no standard user can take the name first;
// anyone else takes it under its own name (Global\...), which any user may
// create first, events needing no privilege there. The name stays taken
// while any process holds a handle to the event: keeping it for a child is
// giving the child a duplicate of the handle, and of the namespace's.
//
// Threading: as NamedEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Tessel {

class NamedEventImpl {
 public:
  // Null when the name is taken (or cannot be); `keeper` as in
  // NamedEvent::Create (always 0 on Windows, which does not say which
  // process holds a handle).
  static std::unique_ptr<NamedEventImpl> Take(const std::string& name, int32_t* keeper);
  static bool Signal(const std::string& name);

  ~NamedEventImpl();
  NamedEventImpl(const NamedEventImpl&) = delete;
  NamedEventImpl& operator=(const NamedEventImpl&) = delete;

  bool Wait();
  void Interrupt();
  bool KeepWhileRunning(int32_t pid);

 private:
  struct Native;
  explicit NamedEventImpl(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
};

}  // namespace Tessel
