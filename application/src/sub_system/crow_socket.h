// The few socket calls the web-framework server's connection loop makes
// itself, over the system's sockets: POSIX descriptors or Winsock handles.
//
// Threading: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Tessel::CrowSocket {

using Handle = intptr_t;
using Clock = std::chrono::steady_clock;

enum class Wait : short { None, Read, Write };

// Waits until `socket` is ready for `wait` or `until` passes; true when
// ready (an error or hang-up counts: the next call reports it).
bool WaitFor(Handle socket, Wait wait, Clock::time_point until);

// One step on a non-blocking socket: bytes moved (> 0), the end of the
// stream (0), or -1 with what to wait for before a retry (None: failed).
struct Step {
  int64_t count;
  Wait wait = Wait::None;
};
Step Receive(Handle socket, char* data, size_t size);
Step Send(Handle socket, const char* data, size_t size);

void SetNonBlocking(Handle socket);
// Ends both directions; the handle stays open.
void Shutdown(Handle socket);
void Close(Handle socket);

// Before the listener binds: a restarted server binds while its old
// connections linger, and no other socket may share the port.
void PrepareListener(Handle socket);
// Once listening: the longest queue of pending connections the system allows.
void WidenBacklog(Handle socket);

}  // namespace Tessel::CrowSocket
