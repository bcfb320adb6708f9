// The Winsock half of Waker: a loopback datagram socket. Only what differs
// from the POSIX half lives here.
#include "poller.h"

namespace Tessel::Socket {

// WSAPoll waits on sockets only: a loopback datagram socket sends itself a
// byte to wake the waiter.
Waker::Waker() {
  Native::Start();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    closesocket(s);
    return;
  }
  handle_ = static_cast<Native::Handle>(s);
}

Waker::~Waker() {
  if (handle_ != Native::kNone) closesocket(static_cast<SOCKET>(handle_));
}

void Waker::Wake() {
  // A full buffer already wakes the waiter.
  const char one = 1;
  send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

void Waker::Drain() {
  char bytes[64];
  while (recv(static_cast<SOCKET>(handle_), bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace Tessel::Socket
