// Settings shared by the subsystems that configure network endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/log.h"

namespace Tessel {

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
// them: node, ip, port, then the TLS files (only when both are given), then
// the thread count.
template <typename Context>
void ReadServerSettings(ConfigurationView& view, const std::string& what, Context& context) {
  context.node = view.GetString("node", "");
  context.ip = view.GetString("ip", "127.0.0.1");
  auto port = ReadPort(view, what);
  context.port = port.value_or(0);
  context.portValid = port.has_value();
  if (view.Has("certificate") && view.Has("privatekey")) {
    context.certificate = view.GetString("certificate", "");
    context.privatekey = view.GetString("privatekey", "");
  }
  context.thread = view.GetUInt("thread", 1);
  if (context.thread > kMaxServerThreads) {
    TESSEL_LOG(2) << what << " thread " << context.thread << " is too many; using "
                  << kMaxServerThreads;
    context.thread = kMaxServerThreads;
  }
}

template <typename Context>
bool UsesTls(const Context& context) {
  return !context.certificate.empty() && !context.privatekey.empty();
}

}  // namespace Tessel
