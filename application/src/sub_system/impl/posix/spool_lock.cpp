// The POSIX half of the spool lock: flock on the directory. Only what
// differs from the Windows half lives here.
#include "sub_system/spool_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tessel/sys/posix.h"

namespace Tessel {

SpoolLock::SpoolLock(const std::string& path)
    : handle_(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (handle_ < 0) return;
  (void)Sys::RetryOnEintr([this] { return flock(static_cast<int>(handle_), LOCK_EX); });
}

SpoolLock::~SpoolLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

std::string DirOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace Tessel
