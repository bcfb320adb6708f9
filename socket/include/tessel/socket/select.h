// Waiting for sockets to become ready. Any number of sockets may be waited
// on; none is left out.
//
// Threading: any thread; the lists are the caller's own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/socket/socket.h"

namespace Tessel::Socket {

using SocketList = std::vector<std::shared_ptr<SocketBase>>;

// Waits without limit until a socket of any list is readable, writable or
// failed, then reduces each list (null lists are skipped) to the ready ones.
// The number of ready entries, or negative on an error.
int Select(SocketList* readable, SocketList* writable, SocketList* failed);

// Waits at most `timeoutMicroseconds` for readability; reduces the list to
// the readable sockets (a closed or failed socket counts as readable). 0 on
// time-out.
int SelectRead(SocketList& sockets, int64_t timeoutMicroseconds);

}  // namespace Tessel::Socket
