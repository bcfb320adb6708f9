// The POSIX half of the test support's file and environment helpers.
#include "tessel/testing/helpers.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace Tessel::Testing {

std::optional<unsigned> FileMode(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return static_cast<unsigned>(info.st_mode & 07777);
}

bool LetEveryoneWrite(const std::filesystem::path& file) {
  const std::optional<unsigned> mode = FileMode(file);
  // Adds to the present mode, so 0644 becomes 0666; a file that cannot be examined gives false.
  return mode && chmod(file.c_str(), *mode | S_IWGRP | S_IWOTH) == 0;
}

std::optional<bool> OthersMayRead(const std::filesystem::path& file) {
  const std::optional<unsigned> mode = FileMode(file);
  if (!mode) return std::nullopt;
  // Read permission for the group alone is enough: 0640 gives true, 0600 false.
  return (*mode & (S_IRGRP | S_IROTH)) != 0;
}

bool SetImmutable(const std::filesystem::path& file, bool on) {
  // O_NOFOLLOW makes a symbolic link fail here instead of changing its target.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  // The old value is copied before it is overwritten. If the variable was unset, `old_` stays
  // empty and the destructor unsets it again.
  if (const char* old = getenv(name.c_str())) old_ = old;
  SetEnvironment(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnvironment(name_, old_); }

}  // namespace Tessel::Testing
