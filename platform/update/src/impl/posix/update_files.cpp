// The POSIX half of UpdateFiles: descriptors and the calls on names. Only
// what differs from the Windows half lives here.
#include "tessel/platform/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tessel/sys/posix.h"

namespace UpdateFiles {

File::~File() { Close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File File::OpenRead(const fs::path& path, bool followLink) {
  File file;
  file.handle_ = open(path.c_str(), O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  return file;
}

File File::CreateNew(const fs::path& path, unsigned mode, bool ownerOnly) {
  File file;
  file.handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(ownerOnly ? (mode & 0700) : mode));
  return file;
}

File::operator bool() const { return handle_ >= 0; }

long File::Read(char* buffer, size_t size) {
  return static_cast<long>(
      Tessel::Sys::RetryOnEintr([&] { return read(static_cast<int>(handle_), buffer, size); }));
}

bool File::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n =
        Tessel::Sys::RetryOnEintr([&] { return write(static_cast<int>(handle_), data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool File::Rewind() { return lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0; }
bool File::SetMode(unsigned mode) {
  return fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) == 0;
}
bool File::Sync() { return fsync(static_cast<int>(handle_)) == 0; }

bool File::Close() {
  if (handle_ < 0) return true;
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  return close(fd) == 0;
}

std::string LastError() { return std::strerror(errno); }
bool AlreadyExists() { return errno == EEXIST; }

bool Replace(const fs::path& from, const fs::path& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}
bool KeepAside(const fs::path& path, const fs::path& kept) {
  return link(path.c_str(), kept.c_str()) == 0;
}
bool Remove(const fs::path& path) { return unlink(path.c_str()) == 0; }
bool MakeDirectory(const fs::path& path, unsigned mode, bool ownerOnly) {
  return mkdir(path.c_str(), static_cast<mode_t>(ownerOnly ? (mode & 0700) : mode)) == 0;
}
bool RemoveEmptyDirectory(const fs::path& path) { return rmdir(path.c_str()) == 0; }

bool SyncDirectory(const fs::path& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool SymbolicLink(const std::string& target, const fs::path& at) {
  return symlink(target.c_str(), at.c_str()) == 0;
}
bool HardLink(const fs::path& existing, const fs::path& at) {
  return link(existing.c_str(), at.c_str()) == 0;
}
}  // namespace UpdateFiles
