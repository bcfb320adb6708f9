// Callables shared by the RPC client and server.
//
// Threading: a handler may run on several threads at once (one at a time
// where its server or client serves in order), never under a lock of ours.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tessel/rpc/rpc_data.h"

namespace Tessel::Rpc {

// Serves one method: (connection id, 0 on a client; payload; its size;
// result to fill in). Throwing anything, or a result beyond the frame
// limits, answers HandlerException. Runs on the handler threads of the
// client or server it is registered with (see there).
using Handler = std::function<void(uint64_t connection, const char* payload, uint32_t size,
                                   std::string& result)>;

// Receives an asynchronous call's outcome, on the caller's asynchronous pool
// (or at once, on the calling thread, when the call cannot be sent).
using ResultCallback = std::function<void(RpcStatus status, const std::string& result)>;

}  // namespace Tessel::Rpc
