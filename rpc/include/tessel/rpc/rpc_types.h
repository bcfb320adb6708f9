// Callables shared by the RPC client and server.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tessel/rpc/rpc_data.h"

namespace Tessel::Rpc {

// Serves one method: (connection id, 0 on a client; payload; its size;
// result to fill in). Throwing anything answers HandlerException.
using Handler = std::function<void(uint64_t connection, const char* payload, uint32_t size,
                                   std::string& result)>;

using ResultCallback = std::function<void(RpcStatus status, const std::string& result)>;

}  // namespace Tessel::Rpc
