/*
 * Keeps an IPv4 endpoint both as the raw structure for system calls and as text with a port, and
 * looks up the IPv4 addresses of a host name.
 */
#include "tessel/socket/socket_address.h"

#include <cstring>

#include "tessel/socket/native.h"

namespace Tessel::Socket {

static_assert(sizeof(sockaddr_in) == SocketAddress::kRawSize);

SocketAddress::SocketAddress(const std::string& ip, uint16_t port) : port_(port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (ip.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_ = "0.0.0.0";
  } else {
    // Expects a dotted address; a host name has to go through Resolve first, as inet_addr does no
    // lookup.
    addr.sin_addr.s_addr = inet_addr(ip.c_str());
    ip_ = ip;
  }
  std::memcpy(raw_, &addr, sizeof addr);
}

SocketAddress::SocketAddress(const void* rawAddress) {
  sockaddr_in addr{};
  // Copied rather than cast, so the caller's pointer needs no particular alignment.
  std::memcpy(&addr, rawAddress, sizeof addr);
  std::memcpy(raw_, &addr, sizeof addr);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) ip_ = text;
  port_ = ntohs(addr.sin_port);
}

bool IsIpAddress(const std::string& host) {
  return inet_addr(host.c_str()) != INADDR_NONE || host == "255.255.255.255";
}

std::vector<std::string> Resolve(const std::string& host) {
  if (IsIpAddress(host)) return {host};
  Native::Start();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    addresses.push_back(SocketAddress(entry->ai_addr).Ip());
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace Tessel::Socket
