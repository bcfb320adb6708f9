// The Winsock half of the socket calls: Winsock 2 and WSAPoll. Only what
// differs from the POSIX half lives here.
#include "tessel/socket/native.h"

#include <windows.h>

#include <algorithm>

#include "tessel/sys/win32.h"

namespace Tessel::Socket::Native {
namespace {

SOCKET Of(Handle socket) { return static_cast<SOCKET>(socket); }

// A wait of no time: whether a blocking socket would wait for `events`.
bool ReadyNow(Handle socket, short events) {
  // Setting WSAEWOULDBLOCK by hand lets Send and Receive return -1 with the error that WouldBlock
  // looks for, as a call with MSG_DONTWAIT does on POSIX.
  WSAPOLLFD entry{Of(socket), events, 0};
  if (WSAPoll(&entry, 1, 0) > 0) return true;
  WSASetLastError(WSAEWOULDBLOCK);
  return false;
}

}  // namespace

const int kAlreadyRunning = WSAEALREADY;
const int kInvalidArgument = WSAEINVAL;
const int kConnectionRefused = WSAECONNREFUSED;
const bool kHangUpAtPeersEnd = true;

std::error_code ErrorCode(int error) { return Sys::Win32Error(static_cast<unsigned long>(error)); }

// The static object starts Winsock on the first call, once even when several threads arrive
// together, and cleans up at process exit if the start succeeded. OpenTcp comes through here, so
// the first socket opened starts the library.
void Start() {
  struct Session {
    Session() {
      WSADATA data;
      started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Session() {
      if (started) WSACleanup();
    }
    bool started = false;
  };
  static Session session;
}

int LastError() { return WSAGetLastError(); }
bool WouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool Interrupted(int error) { return error == WSAEINTR; }
// Winsock reports a non-blocking connect that has begun as WSAEWOULDBLOCK, where POSIX says
// EINPROGRESS.
bool ConnectUnderWay(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// The no-inherit flag keeps child processes from holding the socket open, as SOCK_CLOEXEC does on
// POSIX. INVALID_SOCKET is turned into kNone, the one value shared code tests for.
Handle OpenTcp() {
  Start();
  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? kNone : static_cast<Handle>(socket);
}

void Close(Handle socket) { closesocket(Of(socket)); }

void ShutdownBoth(Handle socket) { shutdown(Of(socket), SD_BOTH); }

bool SetNonBlocking(Handle socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(Of(socket), FIONBIO, &mode) == 0;
}

bool SetOption(Handle socket, int level, int name, int value) {
  return setsockopt(Of(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) ==
         0;
}

// Must come before Bind. SO_REUSEADDR means something else on Windows: it would let a second
// socket bind a port that is in use, while exclusive use makes that bind fail.
std::error_code PrepareToListen(Handle socket) {
  return SetOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1) ? std::error_code()
                                                               : ErrorCode(LastError());
}

long Send(Handle socket, const void* data, size_t size, bool dontWait) {
  // Winsock has no flag for a single call that must not wait, so the socket's readiness is asked
  // first.
  if (dontWait && !ReadyNow(socket, POLLWRNORM)) return -1;
  // Winsock takes the length as an int, so one call offers at most 1 GiB. Of 3 GiB the first is
  // offered, and the count returned tells the caller where to go on.
  const int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
  return send(Of(socket), static_cast<const char*>(data), chunk, 0);
}

long Receive(Handle socket, void* buffer, size_t size, bool peek, bool dontWait) {
  // The end of the peer's stream also counts as ready, so it reaches recv and comes back as 0.
  if (dontWait && !ReadyNow(socket, POLLRDNORM)) return -1;
  const int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
  return recv(Of(socket), static_cast<char*>(buffer), chunk, peek ? MSG_PEEK : 0);
}

// There is no readiness check here: whether the call waits depends on the socket's own mode, so a
// caller that must not wait needs a non-blocking socket. As on POSIX, parts past the 64th are left
// for another call.
long SendParts(Handle socket, const Part* parts, size_t count) {
  constexpr size_t kMost = 64;
  WSABUF buffers[kMost];
  if (count > kMost) count = kMost;
  for (size_t i = 0; i < count; ++i) {
    buffers[i].buf = static_cast<char*>(const_cast<void*>(parts[i].data));
    buffers[i].len = static_cast<ULONG>(std::min<size_t>(parts[i].size, 1u << 30));
  }
  DWORD sent = 0;
  // Without an overlapped structure the send is finished on return, so `sent` is valid at once.
  if (WSASend(Of(socket), buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) {
    return -1;
  }
  return static_cast<long>(sent);
}

int Connect(Handle socket, const sockaddr_in& address) {
  return connect(Of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                               : -1;
}

int Bind(Handle socket, const sockaddr_in& address) {
  return bind(Of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                            : -1;
}

int Listen(Handle socket, int backlog) { return listen(Of(socket), backlog) == 0 ? 0 : -1; }

// Windows keeps the first backlog of a listening socket: a listener that
// wants the longest queue asks for SOMAXCONN when it first listens.
void WidenBacklog(Handle) {}

Handle Accept(Handle listener, sockaddr_in& peer) {
  int length = sizeof peer;
  const SOCKET socket = accept(Of(listener), reinterpret_cast<sockaddr*>(&peer), &length);
  if (socket == INVALID_SOCKET) return kNone;
  // Child processes (the flasher) must not keep a connection open.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Handle>(socket);
}

bool LocalAddress(Handle socket, sockaddr_in& address) {
  int length = sizeof address;
  return getsockname(Of(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// Tells how a non-blocking connect ended once the socket is ready; 0 means no error is pending.
int PendingError(Handle socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    error = WSAGetLastError();
  }
  return error;
}

// A shutdown from another thread does not wake WSAPoll, so a wait goes in
// short slices and ends once the socket is shut down, which a send of no
// bytes tells.
bool WaitUntil(Handle socket, Direction direction, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  // Bounds how long a shutdown by another thread can go unnoticed, at the price of waking about 20
  // times a second.
  constexpr int64_t kSliceMs = 50;
  const short events = direction == Direction::Write ? POLLWRNORM : POLLRDNORM;
  for (;;) {
    const auto left = duration_cast<milliseconds>(until - steady_clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD entry{Of(socket), events, 0};
    // With 120 ms left the waits are 50, 50 and 20 ms.
    const int ready =
        WSAPoll(&entry, 1, static_cast<INT>(std::min<int64_t>(left.count(), kSliceMs)));
    if (ready > 0) return true;
    if (ready < 0 && WSAGetLastError() != WSAEINTR) return false;
    // The empty send puts nothing on the stream. Only WSAESHUTDOWN ends the wait: the probe also
    // fails on a socket that is not connected yet, and a wait for a connect must go on then.
    if (send(Of(socket), "", 0, 0) == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN) {
      return false;
    }
  }
}

pollfd Entry(Handle socket, short events) { return pollfd{Of(socket), events, 0}; }

// Up to 1000 microseconds wait 1 ms and 1001 wait 2 ms, while 0 stays 0, a look without waiting.
// The valid entries are polled in a copy, so `fds` keeps its order and size for callers that find
// results by position.
int Poll(std::vector<pollfd>& fds, int64_t timeoutUs) {
  // WSAPoll refuses invalid entries and an empty set, and counts whole
  // milliseconds: a wait is rounded up, never cut short.
  const INT timeoutMs = timeoutUs < 0 ? -1 : static_cast<INT>((timeoutUs + 999) / 1000);
  std::vector<WSAPOLLFD> valid;
  valid.reserve(fds.size());
  for (pollfd& entry : fds) {
    // Cleared up front so that skipped entries, and all of them after a time-out, show no result
    // of an earlier wait.
    entry.revents = 0;
    if (entry.fd != INVALID_SOCKET) valid.push_back(entry);
  }
  // With nothing to poll the time-out still has to pass. A negative one sleeps for good, since no
  // socket is there to end it.
  if (valid.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  const int ready = WSAPoll(valid.data(), static_cast<ULONG>(valid.size()), timeoutMs);
  if (ready <= 0) return ready;
  // The same test in the same order pairs the results up again: for A, invalid, B the copy holds A
  // at 0 and B at 1, and `next` moves on only at those two.
  size_t next = 0;
  for (pollfd& entry : fds) {
    if (entry.fd != INVALID_SOCKET) entry.revents = valid[next++].revents;
  }
  return ready;
}

}  // namespace Tessel::Socket::Native
