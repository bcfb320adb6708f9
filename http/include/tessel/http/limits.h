// What one client may make an HTTP server hold, shared by every HTTP server
// the framework hosts so that they refuse alike.
//
// Threading: constants only.
#pragma once

#include <cstddef>

namespace Tessel::Http {

// The request line and headers together.
inline constexpr size_t kMaxRequestHeaderBytes = 16000;
// A request body; a larger one is answered 413 and its connection closed.
inline constexpr size_t kMaxRequestBodyBytes = 32000000;
// One WebSocket message, received or sent.
inline constexpr size_t kMaxWebsocketMessageBytes = 32000000;
// What may wait to be sent on one WebSocket connection: one largest message
// and room for control frames. A connection that passes it is closed (1008).
inline constexpr size_t kMaxWebsocketBacklogBytes = kMaxWebsocketMessageBytes + (1u << 20);

}  // namespace Tessel::Http
