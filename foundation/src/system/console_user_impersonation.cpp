#include "tessel/foundation/system/console_user_impersonation.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace Tessel {

std::optional<uid_t> ConsoleUserImpersonation::ConsoleUserId(const std::string& seatFile) {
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

// File access on Linux follows the thread's filesystem ids, which are per
// thread: switching them is the closest thing to impersonating a user.
ConsoleUserImpersonation::ConsoleUserImpersonation() {
  std::optional<uid_t> uid = ConsoleUserId();
  if (!uid) return;
  if (*uid == geteuid()) {
    active_ = true;
    return;
  }
  if (geteuid() != 0) return;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* user = nullptr;
  if (getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user) return;
  setfsgid(user->pw_gid);
  setfsuid(*uid);
  // setfsuid reports the previous id; asking with an invalid id reads the current one.
  active_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == *uid;
  if (!active_) {
    setfsuid(geteuid());
    setfsgid(getegid());
  }
}

ConsoleUserImpersonation::~ConsoleUserImpersonation() { Revert(); }

void ConsoleUserImpersonation::Revert() {
  if (!active_) return;
  setfsuid(geteuid());
  setfsgid(getegid());
  active_ = false;
}

}  // namespace Tessel
