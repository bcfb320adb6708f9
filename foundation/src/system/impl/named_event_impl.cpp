#include "system/impl/named_event_impl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tessel/foundation/digest.h"

namespace Tessel {
namespace {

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

}  // namespace

int NamedEventImpl::Bind(const std::string& name) {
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

NamedEventImpl::NamedEventImpl(int listener)
    : listener_(listener), interrupt_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NamedEventImpl::~NamedEventImpl() {
  close(listener_);
  if (interrupt_ != -1) close(interrupt_);
}

bool NamedEventImpl::Wait() {
  for (;;) {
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
