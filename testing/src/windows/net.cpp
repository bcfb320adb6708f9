// The Windows half of the test support's bare sockets: Winsock.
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

// The function-local static starts Winsock on the first call only, even if threads race here, and
// its destructor undoes that at exit. Functions that create a socket call this first, because
// socket() fails until WSAStartup has run.
void Start() { static Startup startup; }

SOCKET Of(Handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

// Blocks until the connection is made or refused. Gives kNone on failure with the socket already
// closed, so the caller owns a handle only on success.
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

// Gives the byte count, 0 once the peer has finished sending, or -1 on an error or when dontWait
// finds nothing. Winsock has no per-call non-blocking flag, so a poll with a zero timeout stands
// in for it. With peek the bytes stay queued for the next call.
long Receive(Handle socket, char* buffer, size_t size, bool peek, bool dontWait) {
  if (dontWait && !Readable(socket, 0)) return -1;
  return recv(Of(socket), buffer, static_cast<int>(size), peek ? MSG_PEEK : 0);
}

// WSAPoll also counts a hang-up or an error as an event, so true means that a receive will not
// block, not that there is data.
bool Readable(Handle socket, int milliseconds) {
  WSAPOLLFD p{Of(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, milliseconds) > 0;
}

bool ShutdownSending(Handle socket) { return shutdown(Of(socket), SD_SEND) == 0; }

bool SetReceiveBuffer(Handle socket, int bytes) {
  return setsockopt(Of(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0;
}

// Builds the pair through a short-lived loopback listener. The outputs are written only on
// success, and then the caller must close both.
bool ConnectedPair(Handle& reader, Handle& writer) {
  Start();
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The port in the zeroed address is 0, so bind lets the system choose one, and getsockname reads
  // it back for Connect.
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            listen(listener, 1) == 0;
  // The backlog completes the handshake without accept, so one thread can connect first and accept
  // afterwards.
  const Handle connected = ok ? Connect("127.0.0.1", ntohs(address.sin_port)) : kNone;
  const SOCKET accepted = connected != kNone ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
  closesocket(listener);
  // Only the reader becomes non-blocking; the writer keeps blocking sends.
  u_long nonBlocking = 1;
  if (accepted == INVALID_SOCKET || ioctlsocket(accepted, FIONBIO, &nonBlocking) != 0) {
    Close(connected);
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    return false;
  }
  reader = static_cast<Handle>(accepted);
  writer = connected;
  return true;
}

bool AllowHandles(int) { return true; }

uint16_t UnusedPort() {
  Start();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  // The port is released again on return, not reserved for the caller. 0 means none was found.
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  closesocket(s);
  return bound ? ntohs(addr.sin_port) : 0;
}

int OpenHandles() {
  // Sockets only: Wine and the system make other handles (events, timers,
  // threads) lazily at first use and keep them, which would read as leaks.
  // Handle values are multiples of four, handed out lowest first.
  int open = 0;
  // Probes 4, 8 and so on up to 16380; a socket with a higher handle value is not counted.
  for (uintptr_t value = 4; value < 0x4000; value += 4) {
    int type = 0;
    int length = sizeof type;
    // The query succeeds only on a socket, which filters out other handles and unused values.
    if (getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                   &length) == 0) {
      ++open;
    }
  }
  return open;
}

}  // namespace Tessel::Testing::Net
