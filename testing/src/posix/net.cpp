// The POSIX half of the test support's bare sockets.
#include "tessel/testing/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tessel::Testing::Net {

// Takes a numeric IPv4 address, with no name lookup, and blocks until the connection is made or
// refused. The caller owns the returned handle.
Handle Connect(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNone;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return kNone;
  }
  return fd;
}

void Close(Handle socket) {
  // kNone is accepted, so callers may pass on the result of a failed Connect.
  if (socket != kNone) close(static_cast<int>(socket));
}

long Send(Handle socket, const char* data, size_t size) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and end
  // the test program; this way it returns -1.
  return send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
}

long Receive(Handle socket, char* buffer, size_t size, bool peek, bool dontWait) {
  // Peeked bytes stay queued for the next call. 0 means that the peer has finished sending, and
  // with `dontWait` an empty queue gives -1.
  return recv(static_cast<int>(socket), buffer, size,
              (peek ? MSG_PEEK : 0) | (dontWait ? MSG_DONTWAIT : 0));
}

bool Readable(Handle socket, int milliseconds) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  // Also true at end of stream or on an error, so a following Receive may return 0 or -1.
  return poll(&p, 1, milliseconds) > 0;
}

bool ShutdownSending(Handle socket) { return shutdown(static_cast<int>(socket), SHUT_WR) == 0; }

bool SetReceiveBuffer(Handle socket, int bytes) {
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool ConnectedPair(Handle& reader, Handle& writer) {
  int fds[2];
  // Both ends are non-blocking: a read from an empty one or a write to a full one fails at once.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  reader = fds[0];
  writer = fds[1];
  return true;
}

bool AllowHandles(int count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const auto wanted = static_cast<rlim_t>(count);
  if (limit.rlim_cur >= wanted) return true;
  // Only the soft limit is raised, and at most to the hard one. With 1024 soft and 4096 hard, 2000
  // is granted and 5000 gives false.
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

uint16_t UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname tells what it chose. The port is
  // free again after the close, so another process may take it before the caller does.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

int OpenHandles() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // With only 0, 1 and 2 open, the listing holds those and the directory's own descriptor: 4 - 1 =
  // 3.
  return count - 1;  // the directory itself
}

}  // namespace Tessel::Testing::Net
