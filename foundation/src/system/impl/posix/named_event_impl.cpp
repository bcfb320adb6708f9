// The POSIX half of the named event: an abstract socket, a root-only lock and
// the list of keepers beside it. Only what differs from the Windows half
// lives here.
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
#include "tessel/sys/posix.h"

namespace Tessel {
namespace {

// Made by root, written by root alone; /run is emptied at every boot.
constexpr const char* kLockDirectories[] = {"/run/tessel", "/run/tessel/named-event"};
// A holder keeps the name for a few children at most.
constexpr size_t kMaxKeepers = 64;

// One line of the list beside the lock.
struct Keeper {
  bool kept = false;  // false: the holder itself
  pid_t pid = 0;
  uint64_t startTicks = 0;
};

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

// A listening socket bound to the name; none when it is taken.
Sys::UniqueFd Bind(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = AddressOf(name, address);
  Sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd.Get(), 16) != 0) {
    return Sys::UniqueFd();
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
Lock TakeLock(const std::string& path, Sys::UniqueFd& fd) {
  fd.Reset();
  if (!PrepareLockDirectory()) return Lock::kUnusable;
  // A holder that lets go removes the file: a lock taken on a file no longer
  // at the path is worth nothing, so look again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Sys::UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Lock::kUnusable;
    struct stat info;
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & 077) != 0) {
      return Lock::kUnusable;
    }
    if (Sys::RetryOnEintr([&] { return flock(file.Get(), LOCK_EX | LOCK_NB); }) != 0) {
      return errno == EWOULDBLOCK ? Lock::kHeld : Lock::kUnusable;
    }
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
      fd = std::move(file);
      return Lock::kTaken;
    }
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
  Sys::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  bool ok = fchmod(fd.Get(), 0644) == 0 &&
            write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd.Release()) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

struct NamedEventImpl::Native {
  Sys::UniqueFd listener;  // none when a stranger has the socket name
  Sys::UniqueFd lock;      // none unless this holder is privileged
  Sys::UniqueFd interrupt{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::string files;  // the lock's and the list's path, without ".lock" or ".keepers"
  std::vector<Keeper> keepers;
};

std::unique_ptr<NamedEventImpl> NamedEventImpl::Take(const std::string& name, int32_t* keeper) {
  if (keeper) *keeper = 0;
  const std::string files = FilesOf(name);
  auto native = std::make_unique<Native>();
  native->files = files;
  if (geteuid() == 0 && TakeLock(files + ".lock", native->lock) == Lock::kHeld) return nullptr;
  // With the lock, a socket name bound already is a stranger's: no
  // privileged holder would bind it without holding the lock.
  native->listener = Bind(name);
  if (!native->listener && !native->lock) return nullptr;
  // The lock tells whether a privileged holder is there; the list tells the
  // others, and everyone whether a process kept the name past its holder.
  for (const Keeper& listed : ReadKeepers(files + ".keepers")) {
    if ((!native->lock || listed.kept) && StillRuns(listed)) {
      if (keeper && listed.kept) *keeper = listed.pid;
      return nullptr;
    }
  }
  if (native->lock) {
    const pid_t self = getpid();
    native->keepers.push_back({false, self, Impl::StartTicks(self).value_or(0)});
    WriteKeepers(files + ".keepers", native->keepers);
  }
  return std::unique_ptr<NamedEventImpl>(new NamedEventImpl(std::move(native)));
}

bool NamedEventImpl::Signal(const std::string& name) {
  sockaddr_un address;
  const socklen_t length = AddressOf(name, address);
  // Non-blocking: a holder that does not listen must not hold up a signaller.
  const Sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  const int result = Sys::RetryOnEintr(
      [&] { return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length); });
  return result == 0 || errno == EAGAIN;  // EAGAIN: signals pending already
}

NamedEventImpl::NamedEventImpl(std::unique_ptr<Native> native) : native_(std::move(native)) {}

NamedEventImpl::~NamedEventImpl() {
  Native& n = *native_;
  if (n.lock) {
    // Let go of the name, but not of the processes still keeping it; with
    // none, nothing is left behind.
    std::vector<Keeper> running;
    for (const Keeper& k : n.keepers) {
      if (k.kept && StillRuns(k)) running.push_back(k);
    }
    if (running.empty()) {
      unlink((n.files + ".keepers").c_str());
      unlink((n.files + ".lock").c_str());
    } else {
      WriteKeepers(n.files + ".keepers", running);
    }
    n.lock.Reset();
  }
}

bool NamedEventImpl::KeepWhileRunning(int32_t pid) {
  Native& n = *native_;
  if (!n.lock) return false;
  std::optional<uint64_t> ticks = Impl::StartTicks(pid);
  if (!ticks) return true;  // it has ended: nothing to keep the name for
  if (n.keepers.size() >= kMaxKeepers) return false;
  n.keepers.push_back({true, pid, *ticks});
  return WriteKeepers(n.files + ".keepers", n.keepers);
}

bool NamedEventImpl::Wait() {
  for (;;) {
    // Without a socket of our own (a stranger has the name) only an
    // interrupt can arrive; poll skips the -1.
    pollfd fds[] = {{native_->listener.Get(), POLLIN, 0}, {native_->interrupt.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(native_->interrupt.Get(), &count, sizeof count);
      return false;
    }
    if (fds[0].revents == 0) continue;
    const Sys::UniqueFd connection(
        accept4(native_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;  // the signaller gave up already, or no descriptor left
    return true;
  }
}

void NamedEventImpl::Interrupt() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(native_->interrupt.Get(), &one, sizeof one);
}

}  // namespace Tessel
