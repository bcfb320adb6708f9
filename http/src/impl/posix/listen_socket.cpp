#include "listen_socket.h"

#include <errno.h>
#include <sys/socket.h>

namespace Tessel::Http {

// Linux lets SO_REUSEADDR past TIME_WAIT only; a listening port stays refused.
std::error_code PrepareToListen(intptr_t socket) {
  const int on = 1;
  if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace Tessel::Http
