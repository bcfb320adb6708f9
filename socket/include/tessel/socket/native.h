// The system's socket calls behind one interface, for every module that
// works on sockets itself (the socket layer's endpoints, the HTTP server's
// listener, the web-framework server's connections), with a POSIX half and
// a Winsock half: handles, non-blocking mode, sends that never raise
// SIGPIPE, waits, and the reason of the last failed call.
//
//   const Native::Handle socket = Native::OpenTcp();
//   if (socket == Native::kNone) return Native::ErrorCode(Native::LastError());
//
// Threading: any thread. A socket may be shut down from one thread while
// others wait on it or use it; only its owner closes it, once nobody else
// does.
// Errors: as the system's own calls report them (-1, kNone, false), with
// the reason in LastError, the calling thread's; ErrorCode turns a reason
// into a std::error_code. PrepareToListen returns its error code itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

#include "native_types.h"  // pollfd, sockaddr_in and the POLL flags: the platform's half

namespace Tessel::Socket::Native {

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// Reasons the endpoints give themselves, in the system's codes.
extern const int kAlreadyRunning;
extern const int kInvalidArgument;
extern const int kConnectionRefused;
// Whether a wait reports a hang-up as soon as the peer has finished sending
// (Winsock) or only once both directions are over (POSIX).
extern const bool kHangUpAtPeersEnd;

// Readies the system's socket library once per process (Winsock needs it
// before any call; POSIX does not). Any number of calls.
void Start();

// The reason of this thread's last failed socket call.
int LastError();
// A reason as an error code that compares equal to the portable conditions
// (std::errc) and tells the system's own text. 0 is no error.
std::error_code ErrorCode(int error);
bool WouldBlock(int error);
// A wait a signal cut short (the calls that move bytes or accept retry
// those themselves).
bool Interrupted(int error);
// A non-blocking connect that carries on by itself.
bool ConnectUnderWay(int error);

// A TCP socket over IPv4, not inherited by child processes; kNone on failure.
Handle OpenTcp();
void Close(Handle socket);
void ShutdownBoth(Handle socket);
bool SetNonBlocking(Handle socket, bool on);
bool SetOption(Handle socket, int level, int name, int value);
// Before a listener binds: a restarted server must not wait for its old
// connections' TIME_WAIT, and no other socket may share a port listened on
// (SO_REUSEADDR on POSIX, which lets a bind past TIME_WAIT only; on
// Windows, which binds past TIME_WAIT by default and whose SO_REUSEADDR
// would allow that sharing, SO_EXCLUSIVEADDRUSE).
[[nodiscard]] std::error_code PrepareToListen(Handle socket);

// Bytes sent or received, or -1 (LastError tells); a call a signal
// interrupts is made again. With `dontWait` a blocking socket behaves as a
// non-blocking one for this call.
long Send(Handle socket, const void* data, size_t size, bool dontWait);
long Receive(Handle socket, void* buffer, size_t size, bool peek, bool dontWait);
struct Part {
  const void* data;
  size_t size;
};
// Sends from several buffers in one call without waiting.
long SendParts(Handle socket, const Part* parts, size_t count);

// 0 or -1.
int Connect(Handle socket, const sockaddr_in& address);
int Bind(Handle socket, const sockaddr_in& address);
int Listen(Handle socket, int backlog);
// Once listening: the longest queue of pending connections the system
// allows, where the system lets a listener change its queue.
void WidenBacklog(Handle listener);
// kNone when nothing was accepted; retried when a signal interrupts it.
Handle Accept(Handle listener, sockaddr_in& peer);
bool LocalAddress(Handle socket, sockaddr_in& address);
// The outcome of a non-blocking connect: 0, or the reason it failed.
int PendingError(Handle socket);

// Waits until `socket` is ready to be read or written, or `until` passes;
// true when ready (an error or hang-up counts: the next call reports it).
// A signal does not end the wait. A shutdown from another thread does: on
// POSIX as a hang-up, on Windows (where it does not wake WSAPoll) within a
// short slice, as false.
enum class Direction { Read, Write };
bool WaitUntil(Handle socket, Direction direction, std::chrono::steady_clock::time_point until);

// A wait entry; a negative handle is skipped.
pollfd Entry(Handle socket, short events);
// One wait of at most `timeoutUs` (negative: no limit): the number of ready
// entries, 0 on time-out, -1 on an error (an interrupted wait included).
int Poll(std::vector<pollfd>& fds, int64_t timeoutUs);

}  // namespace Tessel::Socket::Native
