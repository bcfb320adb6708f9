// The user of the active console session, and acting as that user. File
// access on Linux follows the thread's filesystem ids, which are per thread:
// switching them is the closest thing to impersonating a user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Tessel::Impl {

// Where logind describes seat0.
inline constexpr char kSeat0File[] = "/run/systemd/seats/seat0";

// The user id logind reports for the active session, read from `seatFile`.
std::optional<uid_t> ConsoleUserId(const std::string& seatFile = kSeat0File);

// Gives the calling thread the file access of `uid`; false, with nothing
// changed, when it cannot (only root can become another user).
bool ActAsUser(uid_t uid);
// Back to the process's own file access.
void ActAsSelf();

}  // namespace Tessel::Impl
