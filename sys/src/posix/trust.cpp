// The POSIX half of the trust checks: the effective user, lstat, mkdir.
#include "tessel/sys/trust.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstring>

#include "tessel/sys/posix.h"
#include "trust_impl.h"

namespace Tessel::Sys {

// Judges and makes single objects for the walk that the shared code drives. CheckTrusted calls
// Judge on the file, then on each parent in turn, and stops at the first failure. Judge takes
// owner and mode from lstat and leaves the verdict to CheckTrustedOwner, putting the path and "is"
// before its reason. CreateProtectedDirectories calls MakeProtectedDirectory from the outermost
// missing directory inwards.
bool IsPrivileged() { return geteuid() == 0; }

bool IsSystemAccount() {
  char buffer[16384];
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry gives 0 with found still null, so both are tested; a failed lookup also
  // reads as false.
  return getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
         found->pw_name && std::strcmp(found->pw_name, "SYSTEM") == 0;
}

Status CheckTrustedOwner(uid_t owner, mode_t mode) {
  if (owner != 0) {
    return Status::Failed(std::errc::permission_denied,
                          "owned by uid " + std::to_string(owner) + ", not root");
  }
  const bool group = (mode & S_IWGRP) != 0;
  const bool others = (mode & S_IWOTH) != 0;
  if (!group && !others) return {};
  return Status::Failed(std::errc::permission_denied,
                        std::string("writable by ") + (group && others ? "group and others"
                                                       : group         ? "group"
                                                                       : "others"));
}

namespace Impl {

std::error_code PathFromText(const std::string& text, std::filesystem::path& path) {
  path = text;
  return {};
}

std::string TextOfPath(const std::filesystem::path& path) { return path.string(); }

bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

Status Judge(const std::filesystem::path& object) {
  struct stat info;
  if (::lstat(object.c_str(), &info) != 0) {
    // Saved first, since building the message may change errno.
    const std::error_code error = LastErrno();
    return Status::Failed(error, object.string() + " cannot be examined: " + error.message());
  }
  if (S_ISLNK(info.st_mode)) {
    return Status::Failed(std::errc::permission_denied, object.string() + " is a symbolic link");
  }
  // Others may add to a sticky directory of root's (/tmp), but only an
  // entry's owner may take it away or rename it.
  const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
  // Only write bits are dropped: root's /tmp at 01777 is judged as 01755 and passes, while another
  // owner still fails.
  const mode_t mode = sticky ? info.st_mode & ~(S_IWGRP | S_IWOTH) : info.st_mode;
  if (Status status = CheckTrustedOwner(info.st_uid, mode); !status.Ok()) {
    return Status::Failed(status.Code(), object.string() + " is " + status.Message());
  }
  return {};
}

std::error_code MakeProtectedDirectory(const std::filesystem::path& directory) {
  // The umask can only clear bits of 0755, never add write for others. EEXIST is returned too, and
  // the caller accepts it.
  return ::mkdir(directory.c_str(), 0755) == 0 ? std::error_code() : LastErrno();
}

}  // namespace Impl
}  // namespace Tessel::Sys
