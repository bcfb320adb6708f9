// The Winsock declarations the socket layer's shared code needs.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace Tessel::Socket::Native {

// Reasons the endpoints give themselves, in the system's codes.
inline constexpr int kAlreadyRunning = WSAEALREADY;
inline constexpr int kInvalidArgument = WSAEINVAL;
// Whether a wait reports a hang-up as soon as the peer has finished sending.
inline constexpr bool kHangUpAtPeersEnd = true;
inline constexpr int kConnectionRefused = WSAECONNREFUSED;

}  // namespace Tessel::Socket::Native
