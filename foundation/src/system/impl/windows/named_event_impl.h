// The named event on Windows: a kernel event in the global namespace, which
// only a holder with the create-global privilege may create. Its security
// descriptor lets any local user signal it but only its creator wait on it,
// so that nobody else can swallow the signals meant for the holder. The name
// stays taken while any process holds a handle to the event: keeping it for
// a child is giving the child a duplicate of the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "impl/windows/win32.h"

namespace Tessel {

class NamedEventImpl {
 public:
  // Null when the name is taken (or cannot be); `keeper` is set to 0, since
  // Windows does not say which process holds a handle.
  static std::unique_ptr<NamedEventImpl> Take(const std::string& name, int32_t* keeper);
  static bool Signal(const std::string& name);

  NamedEventImpl(const NamedEventImpl&) = delete;
  NamedEventImpl& operator=(const NamedEventImpl&) = delete;

  bool Wait();
  void Interrupt();
  bool KeepWhileRunning(int32_t pid);

 private:
  explicit NamedEventImpl(Win32::Handle event);

  Win32::Handle event_;
  Win32::Handle interrupt_;
};

}  // namespace Tessel
