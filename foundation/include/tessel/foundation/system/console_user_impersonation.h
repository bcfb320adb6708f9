// Acts, on the calling thread, as the user of the active console session.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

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

  // The user id logind reports for the active session of seat0, read from
  // `seatFile` (normally /run/systemd/seats/seat0).
  static std::optional<uid_t> ConsoleUserId(const std::string& seatFile = "/run/systemd/seats/seat0");

 private:
  bool active_ = false;
};

}  // namespace Tessel
