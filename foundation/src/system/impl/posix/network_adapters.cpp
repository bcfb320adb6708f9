// The POSIX half's network adapters, read from getifaddrs and sysfs.
#include "system/impl/posix/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace Tessel::Impl {
namespace {

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The fallback covers a file that is missing, empty or not numeric. In base 16, stol also accepts
// a 0x prefix, so "0x1003" reads as 4099.
long ReadNumber(const fs::path& file, int base, long fallback) {
  std::string text = ReadLine(file);
  try {
    return text.empty() ? fallback : std::stol(text, nullptr, base);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::optional<std::array<uint8_t, 6>> ParseMac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  unsigned int b[6];
  char tail;
  // The extra %c detects trailing text: exactly six conversions means that nothing follows the
  // sixth byte. A longer hardware address such as "aa:bb:cc:dd:ee:ff:00" converts a seventh item
  // and is refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                  &tail) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    // %x does not stop at two digits, so "100" arrives as 256, which the cast below would cut to
    // 0.
    if (b[i] > 0xFF) return std::nullopt;
    mac[i] = static_cast<uint8_t>(b[i]);
  }
  return mac;
}

}  // namespace

std::vector<NetworkAdapter> ReadNetworkAdapters(
    const std::string& sysClassNet, const std::map<std::string, std::vector<std::string>>& ipv4) {
  // Each adapter is paired with its interface index only for sorting; the index is dropped at the
  // end.
  std::vector<std::pair<long, NetworkAdapter>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysClassNet, ec)) {
    const fs::path dir = entry.path();
    NetworkAdapter adapter;
    adapter.id = dir.filename().string();
    adapter.name = adapter.id;
    fs::path driver = dir / "device" / "driver";
    // The link's last component is the driver's name: a target ending in "drivers/e1000e" gives
    // "e1000e".
    adapter.deviceName =
        fs::is_symlink(driver, ec) ? fs::read_symlink(driver, ec).filename().string() : adapter.id;
    if (auto it = ipv4.find(adapter.id); it != ipv4.end()) adapter.addresses = it->second;
    adapter.mac = ParseMac(ReadLine(dir / "address"));
    long flags = ReadNumber(dir / "flags", 16, 0);
    adapter.isLoopback = (flags & IFF_LOOPBACK) != 0;
    adapter.isWireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    // Wi-Fi interfaces usually report ARPHRD_ETHER too, so isWireless has to be set first. An
    // unreadable type becomes -1, which is not Ethernet.
    adapter.isEthernet = ReadNumber(dir / "type", 10, -1) == ARPHRD_ETHER && !adapter.isWireless;
    adapter.isVirtual = !fs::exists(dir / "device", ec);
    adapter.isEnabled = (flags & IFF_UP) != 0;
    found.emplace_back(ReadNumber(dir / "ifindex", 10, 0), std::move(adapter));
  }
  // Directory order is unspecified, hence the sort. Adapters whose index could not be read count
  // as 0 and come first.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetworkAdapter> adapters;
  for (auto& [index, adapter] : found) adapters.push_back(std::move(adapter));
  return adapters;
}

std::map<std::string, std::vector<std::string>> InterfaceAddresses() {
  std::map<std::string, std::vector<std::string>> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  // getifaddrs lists one entry per address, so an interface with two IPv4 addresses comes up twice
  // and collects both. An entry's ifa_addr may be null.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) result[it->ifa_name].push_back(text);
  }
  freeifaddrs(list);
  return result;
}

}  // namespace Tessel::Impl
