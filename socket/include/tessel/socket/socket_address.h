// IPv4 addresses and name resolution.
//
// Threading: an address does not change once built; the functions may run
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tessel::Socket {

class SocketAddress {
 public:
  // An empty `ip` means any address ("0.0.0.0"); other texts are kept as
  // given.
  SocketAddress(const std::string& ip, uint16_t port);
  // From a raw IPv4 socket address (a sockaddr_in).
  explicit SocketAddress(const void* rawAddress);

  const std::string& Ip() const { return ip_; }
  uint16_t Port() const { return port_; }
  // The sockaddr_in, for the system's socket calls.
  const void* Raw() const { return raw_; }
  static constexpr size_t kRawSize = 16;

 private:
  alignas(8) unsigned char raw_[kRawSize] = {};
  std::string ip_;
  uint16_t port_ = 0;
};

// True for any text the classic IPv4 parser accepts, including
// "255.255.255.255", which that parser cannot tell from its error value.
bool IsIpAddress(const std::string& host);

// The IPv4 addresses of `host` in the resolver's order; an address yields
// itself without a lookup. Empty when the lookup fails.
std::vector<std::string> Resolve(const std::string& host);

}  // namespace Tessel::Socket
