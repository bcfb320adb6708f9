// The POSIX half of UpdateFiles: descriptors and the calls on names. Only
// what differs from the Windows half lives here.
#include "tessel/platform/update_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "tessel/sys/posix.h"

namespace UpdateFiles {
namespace {

using Tessel::Sys::LastErrno;
using Tessel::Sys::RetryOnEintr;

// The outcome of a call that returns 0 or -1 with errno.
std::error_code Checked(int result) { return result == 0 ? std::error_code() : LastErrno(); }

}  // namespace

std::error_code File::OpenRead(const fs::path& path, File& file, bool followLink) {
  file.Close();
  // With O_NOFOLLOW a final link makes the open fail instead of leading elsewhere; links in
  // earlier parts of the path are still followed. O_CLOEXEC keeps the descriptor out of programs
  // this process starts.
  file.handle_ = open(path.c_str(), O_RDONLY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  return file ? std::error_code() : LastErrno();
}

std::error_code File::CreateNew(const fs::path& path, unsigned mode, File& file, bool ownerOnly) {
  file.Close();
  // O_EXCL makes the check and the creation one step, so of two callers using the same name one
  // gets file_exists. The umask may clear further bits; with ownerOnly, 0644 becomes 0600.
  file.handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(ownerOnly ? (mode & 0700) : mode));
  return file ? std::error_code() : LastErrno();
}

File::operator bool() const { return handle_ >= 0; }

std::error_code File::Read(char* buffer, size_t size, size_t& read) {
  const ssize_t n = RetryOnEintr([&] { return ::read(static_cast<int>(handle_), buffer, size); });
  // A failed read also sets `read` to 0, so callers must look at the error before taking 0 as the
  // end of the file.
  read = n > 0 ? static_cast<size_t>(n) : 0;
  return n < 0 ? LastErrno() : std::error_code();
}

std::error_code File::WriteAll(const char* data, size_t size) {
  // One write may take only part of the data: if 4096 of 10000 bytes are taken, the next round
  // starts at byte 4096 with 5904 left.
  while (size > 0) {
    const ssize_t n = RetryOnEintr([&] { return write(static_cast<int>(handle_), data, size); });
    if (n < 0) return LastErrno();
    // Without this, a write that takes nothing and reports no error would repeat forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::error_code File::Rewind() {
  return lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0 ? std::error_code() : LastErrno();
}
std::error_code File::SetMode(unsigned mode) {
  // Unlike the mode given at creation, fchmod is not reduced by the umask, so the bits end up
  // exactly as asked.
  return Checked(fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)));
}
std::error_code File::Sync() { return Checked(fsync(static_cast<int>(handle_))); }

std::error_code File::Close() {
  if (handle_ < 0) return {};
  // Not retried on EINTR: Linux has closed the descriptor by then.
  return Checked(close(static_cast<int>(std::exchange(handle_, -1))));
}

std::error_code Replace(const fs::path& from, const fs::path& to) {
  // Within one file system rename swaps the name in one step: others see the old file or the new
  // one. Across file systems it fails, so `from` should be created near `to`.
  return Checked(rename(from.c_str(), to.c_str()));
}
std::error_code KeepAside(const fs::path& path, const fs::path& kept) {
  // Both names share one file, so the kept copy survives only if `path` is later replaced by a
  // move; writing into it in place would change both. Fails when `kept` already exists.
  return Checked(link(path.c_str(), kept.c_str()));
}
std::error_code Remove(const fs::path& path) { return Checked(unlink(path.c_str())); }
std::error_code MakeDirectory(const fs::path& path, unsigned mode, bool ownerOnly) {
  return Checked(mkdir(path.c_str(), static_cast<mode_t>(ownerOnly ? (mode & 0700) : mode)));
}
std::error_code RemoveEmptyDirectory(const fs::path& path) { return Checked(rmdir(path.c_str())); }

// File::Sync covers a file's contents, not its name. After a move or link, the directory itself
// has to be synced for the new entry to survive a power loss.
std::error_code SyncDirectory(const fs::path& directory) {
  const Tessel::Sys::UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return LastErrno();
  return Checked(fsync(fd.Get()));
}

std::error_code SymbolicLink(const std::string& target, const fs::path& at) {
  // The target is stored as text and not checked; a relative one is resolved from the directory
  // holding the link, not from the working directory.
  return Checked(symlink(target.c_str(), at.c_str()));
}
std::error_code HardLink(const fs::path& existing, const fs::path& at) {
  return Checked(link(existing.c_str(), at.c_str()));
}

}  // namespace UpdateFiles
