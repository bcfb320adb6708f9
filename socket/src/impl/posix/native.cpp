// The POSIX half of the socket calls: BSD sockets, poll and errno. Only what
// differs from the Winsock half lives here.
#include "tessel/socket/native.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "tessel/sys/posix.h"

namespace Tessel::Socket::Native {

const int kAlreadyRunning = EALREADY;
const int kInvalidArgument = EINVAL;
const int kConnectionRefused = ECONNREFUSED;
const bool kHangUpAtPeersEnd = false;

// BSD sockets need no set-up, so there is nothing to do on this system.
void Start() {}

// Ask straight after the failing call: the next system call may overwrite errno.
int LastError() { return errno; }

std::error_code ErrorCode(int error) { return Sys::ErrnoError(error); }
// POSIX allows the two codes to differ, so both are tested.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool Interrupted(int error) { return error == EINTR; }
// An interrupted connect goes on in the background, so EINTR counts as under way here: wait until
// the socket is writable, then ask PendingError for the outcome. For the same reason Connect does
// not retry on EINTR.
bool ConnectUnderWay(int error) {
  return error == EINPROGRESS || error == EINTR || error == EWOULDBLOCK;
}

Handle OpenTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
void Close(Handle socket) { ::close(static_cast<int>(socket)); }

void ShutdownBoth(Handle socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

bool SetNonBlocking(Handle socket, bool on) {
  const int fd = static_cast<int>(socket);
  // The flags are read first so that only O_NONBLOCK changes and the other status flags stay as
  // they are.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool SetOption(Handle socket, int level, int name, int value) {
  return setsockopt(static_cast<int>(socket), level, name, &value, sizeof value) == 0;
}

// Must come before Bind. It lets a restarted server take its port again while old connections
// linger in TIME_WAIT.
std::error_code PrepareToListen(Handle socket) {
  return SetOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) ? std::error_code()
                                                        : ErrorCode(LastError());
}

// MSG_NOSIGNAL turns the SIGPIPE of a send on a broken connection into a plain EPIPE error.
// MSG_DONTWAIT covers this one call, so the socket itself may stay blocking. Fewer bytes than
// `size` may go out.
long Send(Handle socket, const void* data, size_t size, bool dontWait) {
  const int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  return Sys::RetryOnEintr([&] { return ::send(static_cast<int>(socket), data, size, flags); });
}

// For a `size` above 0, a result of 0 means that the peer has finished sending. With `peek` the
// bytes stay in place for the next call.
long Receive(Handle socket, void* buffer, size_t size, bool peek, bool dontWait) {
  const int flags = (peek ? MSG_PEEK : 0) | (dontWait ? MSG_DONTWAIT : 0);
  return Sys::RetryOnEintr([&] { return ::recv(static_cast<int>(socket), buffer, size, flags); });
}

long SendParts(Handle socket, const Part* parts, size_t count) {
  constexpr size_t kMost = 64;
  iovec vectors[kMost];
  // Parts past the 64th are left out, not refused. The byte count returned covers only what was
  // taken, so a caller with 70 parts has to send the rest in another call.
  if (count > kMost) count = kMost;
  for (size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(parts[i].data);
    vectors[i].iov_len = parts[i].size;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  return Sys::RetryOnEintr(
      [&] { return sendmsg(static_cast<int>(socket), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

int Connect(Handle socket, const sockaddr_in& address) {
  return ::connect(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address),
                   sizeof address);
}

int Bind(Handle socket, const sockaddr_in& address) {
  return ::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address),
                sizeof address);
}

int Listen(Handle socket, int backlog) { return ::listen(static_cast<int>(socket), backlog); }

// Listening again on a listening socket only changes its backlog.
void WidenBacklog(Handle listener) { ::listen(static_cast<int>(listener), SOMAXCONN); }

Handle Accept(Handle listener, sockaddr_in& peer) {
  return Sys::RetryOnEintr([&] {
    // Set anew for each try, since the call writes to it.
    socklen_t length = sizeof peer;
    return accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_CLOEXEC);
  });
}

bool LocalAddress(Handle socket, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// Reading SO_ERROR also clears it, so keep the result: a second call may return 0 for the same
// failure.
int PendingError(Handle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  return error;
}

// A shutdown wakes poll with a hang-up, which counts as ready.
bool WaitUntil(Handle socket, Direction direction, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  const short events = direction == Direction::Write ? POLLOUT : POLLIN;
  for (;;) {
    // Worked out anew each turn, so that signals do not lengthen the wait. Less than a millisecond
    // left is cut to 0 and ends it.
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{static_cast<int>(socket), events, 0};
    // The cap keeps the value within an int; 150 s are waited as 60, 60 and 30 s.
    const int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

pollfd Entry(Handle socket, short events) { return pollfd{static_cast<int>(socket), events, 0}; }

// 1500000 becomes 1 s and 500000000 ns. A negative time-out leaves `limit` null, which waits
// without end. A signal ends the call with EINTR, and PollFor does the retrying.
int Poll(std::vector<pollfd>& fds, int64_t timeoutUs) {
  timespec wait{};
  timespec* limit = nullptr;
  if (timeoutUs >= 0) {
    wait.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    wait.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    limit = &wait;
  }
  return ppoll(fds.data(), fds.size(), limit, nullptr);
}

}  // namespace Tessel::Socket::Native
