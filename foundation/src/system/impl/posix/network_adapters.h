// Network adapters as sysfs describes them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tessel/foundation/system/system_info.h"

namespace Tessel::Impl {

// Reads every interface under `sysClassNet` (normally /sys/class/net) in
// interface-index order; `ipv4` maps interface names to their addresses.
std::vector<NetworkAdapter> ReadNetworkAdapters(
    const std::string& sysClassNet, const std::map<std::string, std::vector<std::string>>& ipv4);

// IPv4 addresses of the live interfaces, by interface name.
std::map<std::string, std::vector<std::string>> InterfaceAddresses();

}  // namespace Tessel::Impl
