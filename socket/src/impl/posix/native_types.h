// The POSIX declarations the socket layer's shared code needs.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Tessel::Socket::Native {

// Reasons the endpoints give themselves, in the system's codes.
inline constexpr int kAlreadyRunning = EALREADY;
inline constexpr int kInvalidArgument = EINVAL;
// Whether a wait reports a hang-up only once both directions are over.
inline constexpr bool kHangUpAtPeersEnd = false;
inline constexpr int kConnectionRefused = ECONNREFUSED;

}  // namespace Tessel::Socket::Native
