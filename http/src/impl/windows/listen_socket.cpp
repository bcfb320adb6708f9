#include "listen_socket.h"

#include <winsock2.h>

namespace Tessel::Http {

// Windows binds past TIME_WAIT by default, and its SO_REUSEADDR would let
// another socket share a port already listened on: ask for the port alone.
std::error_code PrepareToListen(intptr_t socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return {WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace Tessel::Http
