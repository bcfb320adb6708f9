// Bare blocking TCP for test clients on loopback, the same on POSIX sockets
// and on Winsock: what a test needs to feed a server bytes no well-behaved
// client would send. A handle is -1 when there is none.
//
// Threading: any thread; one thread at a time per socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessel::Testing::Net {

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// A connected socket, or kNone.
Handle Connect(const char* address, uint16_t port);
void Close(Handle socket);
// Ends this side's sending; the peer reads the end of the stream.
bool ShutdownSending(Handle socket);
// Sets the socket's receive buffer, as small as the system allows.
bool SetReceiveBuffer(Handle socket, int bytes);
// Bytes sent (never raising SIGPIPE), or -1.
long Send(Handle socket, const char* data, size_t size);
// Bytes received, 0 at the end, -1 on an error (also "nothing yet" when
// `dontWait`); `peek` leaves them to be read again.
long Receive(Handle socket, char* buffer, size_t size, bool peek = false, bool dontWait = false);
// Whether the socket has something to read (or was closed) within the time.
bool Readable(Handle socket, int milliseconds);
// A connected pair of stream sockets on this machine, `reader` non-blocking.
// False on failure.
bool ConnectedPair(Handle& reader, Handle& writer);
// Lets this process hold at least `count` descriptors at once (POSIX raises
// its soft limit; Windows has no such limit). False when not allowed.
bool AllowHandles(int count);
// A loopback port nothing listens on (bound, then closed), or 0.
uint16_t UnusedPort();
// Open descriptors (POSIX) or sockets (Windows) of this process.
int OpenHandles();

}  // namespace Tessel::Testing::Net
