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

}  // namespace Tessel
