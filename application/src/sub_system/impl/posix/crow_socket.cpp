/*
 * Carries out single socket steps on POSIX descriptors and turns errno into the Step a connection
 * loop acts on. After SetNonBlocking, a caller repeats Receive or Send until one gives -1 with a
 * Wait, passes that to WaitFor, and tries again. Nothing is shared between calls.
 */
#include "sub_system/crow_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Tessel::CrowSocket {
namespace {

int Fd(Handle socket) { return static_cast<int>(socket); }

// Call it straight after the failed call, before anything else can change errno.
Step Failed(Wait wouldBlock) {
  return {-1, errno == EAGAIN || errno == EWOULDBLOCK ? wouldBlock : Wait::None};
}

}  // namespace

bool WaitFor(Handle socket, Wait wait, Clock::time_point until) {
  const short events = wait == Wait::Write ? POLLOUT : POLLIN;
  for (;;) {
    // Rounds down, so with 0.9 ms left the count is 0 and the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{Fd(socket), events, 0};
    // The cap keeps the cast to int in range; a wait of 90 s polls for 60000 ms, then for the
    // rest.
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    const int ready = poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

Step Receive(Handle socket, char* data, size_t size) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), data, size, 0);
    if (n >= 0) return {n};
    if (errno != EINTR) return Failed(Wait::Read);
  }
}

Step Send(Handle socket, const char* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which ends the process by
    // default.
    const ssize_t n = send(Fd(socket), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {n};
    if (errno != EINTR) return Failed(Wait::Write);
  }
}

void SetNonBlocking(Handle socket) {
  const int flags = fcntl(Fd(socket), F_GETFL);
  if (flags >= 0) fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK);
}

void Shutdown(Handle socket) { shutdown(Fd(socket), SHUT_RDWR); }

void Close(Handle socket) { close(Fd(socket)); }

// Linux lets SO_REUSEADDR past TIME_WAIT only; a listening port stays refused.
void PrepareListener(Handle socket) {
  const int on = 1;
  setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Listening again on a listening socket only changes its backlog.
void WidenBacklog(Handle socket) { listen(Fd(socket), SOMAXCONN); }

}  // namespace Tessel::CrowSocket
