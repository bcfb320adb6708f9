// The POSIX half of the spool lock: flock on a file of the user's own. Only
// what differs from the Windows half lives here.
#include "sub_system/spool_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessel/foundation/log.h"
#include "tessel/sys/posix.h"

namespace Tessel {

SpoolLock::SpoolLock(const std::string& path) {
  const std::string name = SpoolLockFile(path);
  Sys::UniqueFd file(Sys::RetryOnEintr(
      [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!file) return;
  // Whoever may open a file may lock it.
  struct stat info;
  if (fstat(file.Get(), &info) != 0) return;
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    TESSEL_LOG(2) << "Spool lock " << name << " is not used: others may open it";
    return;
  }
  if (Sys::RetryOnEintr([&] { return flock(file.Get(), LOCK_EX); }) != 0) return;
  handle_ = file.Release();
}

SpoolLock::~SpoolLock() {
  if (Held()) close(static_cast<int>(handle_));
}

std::string SpoolLockFile(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".spool.lock";
}

}  // namespace Tessel
