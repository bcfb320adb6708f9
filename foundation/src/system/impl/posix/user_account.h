// Users as the password database knows them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Tessel::Impl {

struct UserAccount {
  std::string name;
  std::string home;
  gid_t group = 0;
};

// The entry of `uid`; none when the database has no such user.
std::optional<UserAccount> LookUpUser(uid_t uid);
// The entry of the process's effective user.
std::optional<UserAccount> EffectiveUser();

}  // namespace Tessel::Impl
