#include "system/impl/named_event_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "system/impl/proc.h"
#include "tessel/foundation/digest.h"

namespace Tessel {
namespace {

// Made by root, written by root alone; /run is emptied at every boot.
constexpr const char* kLockDirectories[] = {"/run/tessel", "/run/tessel/named-event"};
// A holder keeps the name for a few children at most.
constexpr size_t kMaxKeepers = 64;

using Keeper = NamedEventImpl::Keeper;

// The abstract socket address of a name; long names are shortened to their
// digest, so every name fits.
socklen_t AddressOf(const std::string& name, sockaddr_un& address) {
  static const std::string kPrefix = "tessel/named-event/";
  std::string path = kPrefix + name;
  if (path.size() + 1 > sizeof address.sun_path) {
    path = kPrefix + "md5/" + Md5Digest(name).HexDigest(false);
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace.
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
}

// A listening socket bound to the name, or -1 when it is taken.
int Bind(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = AddressOf(name, address);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Where a name's lock and list live, without the suffix.
std::string FilesOf(const std::string& name) {
  return std::string(kLockDirectories[std::size(kLockDirectories) - 1]) + "/" +
         Md5Digest(name).HexDigest(false);
}

// A directory of root's that nobody else may change.
bool RootsAlone(const char* dir) {
  struct stat info;
  return lstat(dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & 022) == 0;
}

bool PrepareLockDirectory() {
  for (const char* dir : kLockDirectories) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) return false;
    if (!RootsAlone(dir)) return false;
  }
  return true;
}

enum class Lock { kTaken, kHeld, kUnusable };

// The name's lock for a privileged holder: a file only root may open, so
// nobody else can take it.
Lock TakeLock(const std::string& path, int& fd) {
  fd = -1;
  if (!PrepareLockDirectory()) return Lock::kUnusable;
  // A holder that lets go removes the file: a lock taken on a file no longer
  // at the path is worth nothing, so look again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int file = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return Lock::kUnusable;
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 077) != 0) {
      close(file);
      return Lock::kUnusable;
    }
    int rc;
    while ((rc = flock(file, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const bool held = errno == EWOULDBLOCK;
      close(file);
      return held ? Lock::kHeld : Lock::kUnusable;
    }
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
      fd = file;
      return Lock::kTaken;
    }
    close(file);
  }
  return Lock::kUnusable;
}

// The list beside the lock: "holder PID TICKS" and "kept PID TICKS" lines.
// Only a list in root's own directory counts.
std::vector<Keeper> ReadKeepers(const std::string& path) {
  std::vector<Keeper> keepers;
  if (!RootsAlone(kLockDirectories[std::size(kLockDirectories) - 1])) return keepers;
  std::ifstream in(path);
  std::string line;
  while (keepers.size() < kMaxKeepers && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    Keeper keeper;
    if (fields >> kind >> keeper.pid >> keeper.startTicks && keeper.pid > 0 &&
        (kind == "holder" || kind == "kept")) {
      keeper.kept = kind == "kept";
      keepers.push_back(keeper);
    }
  }
  return keepers;
}

bool StillRuns(const Keeper& keeper) {
  std::optional<uint64_t> ticks = Impl::StartTicks(keeper.pid);
  return ticks && *ticks == keeper.startTicks;
}

// Replaced whole, so that readers see the old list or the new one.
bool WriteKeepers(const std::string& path, const std::vector<Keeper>& keepers) {
  std::string text;
  for (const Keeper& k : keepers) {
    text += std::string(k.kept ? "kept " : "holder ") + std::to_string(k.pid) + " " +
            std::to_string(k.startTicks) + "\n";
  }
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<NamedEventImpl> NamedEventImpl::Take(const std::string& name, int32_t* keeper) {
  if (keeper) *keeper = 0;
  const std::string files = FilesOf(name);
  int lock = -1;
  if (geteuid() == 0 && TakeLock(files + ".lock", lock) == Lock::kHeld) return nullptr;
  // With the lock, a socket name bound already is a stranger's: no
  // privileged holder would bind it without holding the lock.
  int listener = Bind(name);
  if (listener == -1 && lock == -1) return nullptr;
  // The lock tells whether a privileged holder is there; the list tells the
  // others, and everyone whether a process kept the name past its holder.
  for (const Keeper& listed : ReadKeepers(files + ".keepers")) {
    if ((lock == -1 || listed.kept) && StillRuns(listed)) {
      if (keeper && listed.kept) *keeper = listed.pid;
      if (listener != -1) close(listener);
      if (lock != -1) close(lock);
      return nullptr;
    }
  }
  std::unique_ptr<NamedEventImpl> impl(new NamedEventImpl(listener, lock, files));
  if (lock != -1) {
    const pid_t self = getpid();
    impl->keepers_.push_back({false, self, Impl::StartTicks(self).value_or(0)});
    WriteKeepers(files + ".keepers", impl->keepers_);
  }
  return impl;
}

bool NamedEventImpl::Signal(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = AddressOf(name, address);
  // Non-blocking: a holder that does not listen must not hold up a signaller.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return false;
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  const bool held = result == 0 || errno == EAGAIN;  // EAGAIN: signals pending already
  close(fd);
  return held;
}

NamedEventImpl::NamedEventImpl(int listener, int lock, std::string files)
    : listener_(listener),
      lock_(lock),
      interrupt_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      files_(std::move(files)) {}

NamedEventImpl::~NamedEventImpl() {
  if (lock_ != -1) {
    // Let go of the name, but not of the processes still keeping it; with
    // none, nothing is left behind.
    std::vector<Keeper> running;
    for (const Keeper& k : keepers_) {
      if (k.kept && StillRuns(k)) running.push_back(k);
    }
    if (running.empty()) {
      unlink((files_ + ".keepers").c_str());
      unlink((files_ + ".lock").c_str());
    } else {
      WriteKeepers(files_ + ".keepers", running);
    }
    close(lock_);
  }
  if (listener_ != -1) close(listener_);
  if (interrupt_ != -1) close(interrupt_);
}

bool NamedEventImpl::KeepWhileRunning(pid_t pid) {
  if (lock_ == -1) return false;
  std::optional<uint64_t> ticks = Impl::StartTicks(pid);
  if (!ticks) return true;  // it has ended: nothing to keep the name for
  if (keepers_.size() >= kMaxKeepers) return false;
  keepers_.push_back({true, pid, *ticks});
  return WriteKeepers(files_ + ".keepers", keepers_);
}

bool NamedEventImpl::Wait() {
  for (;;) {
    // Without a socket of our own (a stranger has the name) only an
    // interrupt can arrive; poll skips the -1.
    pollfd fds[] = {{listener_, POLLIN, 0}, {interrupt_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(interrupt_, &count, sizeof count);
      return false;
    }
    if (fds[0].revents == 0) continue;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1) continue;  // the signaller gave up already, or no descriptor left
    close(connection);
    return true;
  }
}

void NamedEventImpl::Interrupt() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(interrupt_, &one, sizeof one);
}

}  // namespace Tessel
