#include "sub_system/crow_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace Tessel::CrowSocket {
namespace {

SOCKET Of(Handle socket) { return static_cast<SOCKET>(socket); }

Step Failed(Wait wouldBlock) {
  return {-1, WSAGetLastError() == WSAEWOULDBLOCK ? wouldBlock : Wait::None};
}

int Chunk(size_t size) { return static_cast<int>(std::min<size_t>(size, 1u << 30)); }

}  // namespace

// A shutdown from another thread (Stop ending every connection) does not
// wake WSAPoll, so a wait goes in short slices and ends once the socket is
// shut down, which a send of no bytes tells.
bool WaitFor(Handle socket, Wait wait, Clock::time_point until) {
  constexpr int64_t kSliceMs = 50;
  const short events = wait == Wait::Write ? POLLWRNORM : POLLRDNORM;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    WSAPOLLFD entry{Of(socket), events, 0};
    const int timeout = static_cast<int>(std::min<int64_t>(left.count(), kSliceMs));
    const int ready = WSAPoll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && WSAGetLastError() != WSAEINTR) return false;
    if (send(Of(socket), "", 0, 0) == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN) {
      return false;
    }
  }
}

Step Receive(Handle socket, char* data, size_t size) {
  const int n = recv(Of(socket), data, Chunk(size), 0);
  return n >= 0 ? Step{n} : Failed(Wait::Read);
}

Step Send(Handle socket, const char* data, size_t size) {
  const int n = send(Of(socket), data, Chunk(size), 0);
  return n >= 0 ? Step{n} : Failed(Wait::Write);
}

void SetNonBlocking(Handle socket) {
  u_long on = 1;
  ioctlsocket(Of(socket), FIONBIO, &on);
}

void Shutdown(Handle socket) { shutdown(Of(socket), SD_BOTH); }

void Close(Handle socket) { closesocket(Of(socket)); }

// Windows binds past TIME_WAIT by default, and its SO_REUSEADDR would let
// another socket share a port already listened on: ask for the port alone.
void PrepareListener(Handle socket) {
  const BOOL on = TRUE;
  setsockopt(Of(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

// Windows keeps the first backlog of a listening socket; the library is
// built to ask for the longest one.
void WidenBacklog(Handle) {}

}  // namespace Tessel::CrowSocket
