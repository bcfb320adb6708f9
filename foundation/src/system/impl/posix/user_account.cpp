// The POSIX half's user accounts, from the password database.
#include "system/impl/posix/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Tessel::Impl {

// Looks a user up in the password database and copies the entry into strings of its own, because
// the fields of `entry` point into `buffer`, which dies on return. EffectiveUser goes through here
// too.
std::optional<UserAccount> LookUpUser(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small: it doubles from 16 KiB up to 1 MiB, then gives up.
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown user leaves rc 0 and `found` null; a failed lookup also ends as none.
  if (rc != 0 || !found) return std::nullopt;
  return UserAccount{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : "",
                     found->pw_gid};
}

std::optional<UserAccount> EffectiveUser() { return LookUpUser(geteuid()); }

}  // namespace Tessel::Impl
