// The POSIX half's console user: the active seat's session as logind records
// it.
#include "system/impl/posix/console_user.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>

#include "system/impl/posix/user_account.h"

namespace Tessel::Impl {

std::optional<uid_t> ConsoleUserId(const std::string& seatFile) {
  std::ifstream in(seatFile);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
    try {
      return static_cast<uid_t>(std::stoul(line.substr(11)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool ActAsUser(uid_t uid) {
  if (uid == geteuid()) return true;
  if (geteuid() != 0) return false;
  std::optional<UserAccount> user = LookUpUser(uid);
  if (!user) return false;
  setfsgid(user->group);
  setfsuid(uid);
  // setfsuid reports the previous id; asking with an invalid id reads the current one.
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid) return true;
  ActAsSelf();
  return false;
}

void ActAsSelf() {
  setfsuid(geteuid());
  setfsgid(getegid());
}

}  // namespace Tessel::Impl
