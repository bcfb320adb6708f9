#include "tessel/testing/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace Tessel::Testing::Net {
namespace {

// Winsock, once for the test program.
struct Startup {
  Startup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Startup() { WSACleanup(); }
};

void Start() { static Startup startup; }

SOCKET Of(Handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Handle Connect(const char* address, uint16_t port) {
  Start();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNone;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return kNone;
  }
  return static_cast<Handle>(s);
}

void Close(Handle socket) {
  if (socket != kNone) closesocket(Of(socket));
}

long Send(Handle socket, const char* data, size_t size) {
  return send(Of(socket), data, static_cast<int>(size), 0);
}

long Receive(Handle socket, char* buffer, size_t size, bool peek, bool dontWait) {
  if (dontWait && !Readable(socket, 0)) return -1;
  return recv(Of(socket), buffer, static_cast<int>(size), peek ? MSG_PEEK : 0);
}

bool Readable(Handle socket, int milliseconds) {
  WSAPOLLFD p{Of(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, milliseconds) > 0;
}

uint16_t UnusedPort() {
  Start();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  closesocket(s);
  return bound ? ntohs(addr.sin_port) : 0;
}

int OpenHandles() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

}  // namespace Tessel::Testing::Net
