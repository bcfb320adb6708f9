// The POSIX half of the write check: open(2) with the process's own rights.
#include "application/file_access.h"

#include <fcntl.h>
#include <unistd.h>

namespace Tessel {

bool CanWriteFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(path.c_str());
  return true;
}

}  // namespace Tessel
