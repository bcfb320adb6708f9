// Settings shared by the subsystems that configure network endpoints: what
// every server instance reads, how, and how a client's first connect went.
//
// Threading: plain values and functions; a subsystem reads its settings on
// the thread that initialises it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/log.h"
#include "tessel/socket/socket_address.h"

namespace Tessel {

// What every server subsystem keeps of one instance's section; each
// subsystem's context adds what it makes of them.
struct ServerSettings {
  std::string name;
  uint32_t thread = 1;
  std::string ip;
  uint16_t port = 0;
  bool portValid = true;
  std::string node;
};

// A server that may speak TLS: the two PEM files, both given or neither.
struct TlsServerSettings : ServerSettings {
  std::string certificate;
  std::string privatekey;
};

inline bool UsesTls(const TlsServerSettings& settings) {
  return !settings.certificate.empty() && !settings.privatekey.empty();
}

// The "port" key (default 0); a value beyond 65535 is logged and gives
// nothing, rather than wrapping round to some other port.
inline std::optional<uint16_t> ReadPort(ConfigurationView& view, const std::string& what) {
  const uint32_t port = view.GetUInt("port", 0);
  if (port <= 0xFFFF) return static_cast<uint16_t>(port);
  TESSEL_LOG(3) << what << " port " << port << " is not a port number";
  return std::nullopt;
}

// Worker threads a server may be given; more are a mistake, not a need.
inline constexpr uint32_t kMaxServerThreads = 64;

// The settings of a server instance, read in the order the subsystems log
// them: node, ip, port, then the TLS files (only when both are given, and
// only for servers that speak TLS), then the thread count.
template <typename Context>
void ReadServerSettings(ConfigurationView& view, const std::string& what, Context& context) {
  static_assert(std::is_base_of_v<ServerSettings, Context>);
  context.node = view.GetString("node", "");
  context.ip = view.GetString("ip", "127.0.0.1");
  auto port = ReadPort(view, what);
  context.port = port.value_or(0);
  context.portValid = port.has_value();
  if constexpr (std::is_base_of_v<TlsServerSettings, Context>) {
    if (view.Has("certificate") && view.Has("privatekey")) {
      context.certificate = view.GetString("certificate", "");
      context.privatekey = view.GetString("privatekey", "");
    }
  }
  context.thread = view.GetUInt("thread", 1);
  if (context.thread > kMaxServerThreads) {
    TESSEL_LOG(2) << what << " thread " << context.thread << " is too many; using "
                  << kMaxServerThreads;
    context.thread = kMaxServerThreads;
  }
}

// How a client's first connect went; the subsystems log it in their words.
struct ConnectOutcome {
  bool resolved = false;   // `host` is an address (a name was replaced by its first)
  bool connected = false;  // the connection is made or under way
  std::string reason;      // why not, when it is not
};

// Resolves `host` when it is a name, then connects `client` to it.
template <typename Client>
ConnectOutcome ResolveAndConnect(Client& client, std::string& host, uint16_t port) {
  ConnectOutcome outcome;
  if (!Socket::IsIpAddress(host)) {
    auto addresses = Socket::Resolve(host);
    if (addresses.empty()) return outcome;
    host = addresses.front();
  }
  outcome.resolved = true;
  outcome.connected = client.Connect(host, port);
  if (!outcome.connected) outcome.reason = ": " + client.LastError().message();
  return outcome;
}

}  // namespace Tessel
