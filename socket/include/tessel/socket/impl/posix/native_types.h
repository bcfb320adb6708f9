// The POSIX half of the socket layer's system declarations (pollfd,
// sockaddr_in, the POLL flags): only the system's headers live here.
//
// Threading: declarations only.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
