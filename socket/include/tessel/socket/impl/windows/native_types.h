// The Winsock half of the socket layer's system declarations (pollfd,
// sockaddr_in, the POLL flags): only the system's headers live here.
//
// Threading: declarations only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
