// The POSIX half of the text files: descriptors, fsync and rename, modes and
// owners kept. Only what differs from the Windows half lives here.
#include "tessel/foundation/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "impl/whole_file.h"
#include "tessel/sys/posix.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes now, so that a failing close can be reported.
void Close(Sys::UniqueFd& fd, const std::string& what) {
  if (::close(fd.Release()) != 0) ThrowErrno(what);
}

void WriteAll(int fd, const std::string& text, const std::string& what) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n =
        Sys::RetryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n < 0) ThrowErrno(what);
    done += static_cast<size_t>(n);
  }
}

// For a file whose directory takes no new files: not atomic, but the file
// stays as writeable as it was before.
void WriteInPlace(const fs::path& target, const std::string& text) {
  Sys::UniqueFd file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file) ThrowErrno(target.string());
  WriteAll(file.Get(), text, target.string());
  if (::fsync(file.Get()) != 0) ThrowErrno(target.string());
  Close(file, target.string());
}

// A new file beside the target, removed again unless renamed over it.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, unsigned mode) : fd_(CreateBeside(target, mode, path_)) {}
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int Fd() const { return fd_.Get(); }
  void Write(const std::string& text) { WriteAll(fd_.Get(), text, path_.string()); }
  void RenameOver(const fs::path& target) {
    if (::fsync(fd_.Get()) != 0) ThrowErrno(path_.string());
    Close(fd_, path_.string());
    if (::rename(path_.c_str(), target.c_str()) != 0) ThrowErrno(target.string());
    committed_ = true;
    // The rename itself lives in the directory; best effort, the file is
    // whole either way.
    const Sys::UniqueFd directory(
        ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) ::fsync(directory.Get());
  }

 private:
  static int CreateBeside(const fs::path& target, unsigned mode, fs::path& created) {
    static std::atomic<unsigned> counter{0};
    // Cut so that the name stays within the file-name limit.
    const std::string base =
        "." + target.filename().string().substr(0, 200) + ".tmp" + std::to_string(::getpid());
    // A name left behind by a killed process with the same id is skipped.
    for (int attempt = 0; attempt < 100; ++attempt) {
      created = target.parent_path() / (base + "." + std::to_string(counter++));
      // The umask has its say, as for any newly created file.
      const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EEXIST) break;
    }
    ThrowErrno(created.string());
  }

  fs::path path_;  // before fd_, which fills it in
  Sys::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

namespace Impl {

bool ReadWholeFile(const std::string& path, std::string& raw, std::error_code& error) {
  const Sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    error.assign(errno, std::generic_category());
    return false;
  }
  raw.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = Sys::RetryOnEintr([&] { return ::read(file.Get(), buffer, sizeof buffer); });
    if (n < 0) {
      error.assign(errno, std::generic_category());
      return false;
    }
    if (n == 0) return true;
    raw.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace Impl

void ReplaceTextFile(const std::string& path, const std::string& text, unsigned newFileMode) {
  fs::path target(path);
  // Follow links (a dangling one too) so that the link itself stays.
  for (int hops = 0; hops < 40 && fs::is_symlink(target); ++hops) {
    target = target.parent_path() / fs::read_symlink(target);
  }
  const fs::path directory = target.parent_path();
  if (!directory.empty()) fs::create_directories(directory);

  struct stat oldFile;
  const bool replacing = ::stat(target.c_str(), &oldFile) == 0;

  std::optional<TemporaryFile> temporary;
  try {
    temporary.emplace(directory.empty() ? fs::path(".") / target.filename() : target, newFileMode);
  } catch (const std::system_error& e) {
    // Only a directory that refuses new files; when the disk is full, say,
    // truncating the old file first could lose it.
    if (!replacing || (e.code() != std::errc::permission_denied &&
                       e.code() != std::errc::operation_not_permitted)) {
      throw;
    }
    WriteInPlace(target, text);
    return;
  }
  if (replacing) {
    // A save by root must not take a user's file over; others may at most
    // keep the group.
    if (::fchown(temporary->Fd(), oldFile.st_uid, oldFile.st_gid) != 0 &&
        ::fchown(temporary->Fd(), static_cast<uid_t>(-1), oldFile.st_gid) != 0) {
      // Not permitted: the saver's group, as for any new file.
    }
    // After the owner: changing it clears the set-id bits.
    if (::fchmod(temporary->Fd(), oldFile.st_mode & 07777) != 0) ThrowErrno(target.string());
  }
  temporary->Write(text);
  temporary->RenameOver(target);
}

bool RemoveFile(const std::string& path, std::error_code& error) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error.assign(errno, std::generic_category());
  return false;
}

}  // namespace Tessel
