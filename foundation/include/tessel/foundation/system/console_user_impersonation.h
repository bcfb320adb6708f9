// Acts, on the calling thread, as the user of the active console session.
//
// Threading: the object belongs to the thread that made it: it changes that
// thread's identity, and reverts on it.
#pragma once

namespace Tessel {

class ConsoleUserImpersonation {
 public:
  // Tries to impersonate; failure is silent and leaves the thread as it was.
  ConsoleUserImpersonation();
  ~ConsoleUserImpersonation();  // reverts when still active
  ConsoleUserImpersonation(const ConsoleUserImpersonation&) = delete;
  ConsoleUserImpersonation& operator=(const ConsoleUserImpersonation&) = delete;

  void Revert();
  bool Active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace Tessel
