// How a listening socket is set up before it binds, each platform's way of
// letting a restarted server bind while connections it closed linger, without
// letting a second socket take a port that one listens on.
#pragma once

#include <cstdint>
#include <system_error>

namespace Tessel::Http {

// `socket` is the native handle of an open, not yet bound socket.
std::error_code PrepareToListen(intptr_t socket);

}  // namespace Tessel::Http
