// Facts about the machine and the running process. Every text is UTF-8.
//
// Threading: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tessel {

struct NetworkAdapter {
  std::string id;
  std::string name;
  std::string deviceName;
  std::vector<std::string> addresses;  // IPv4, dotted
  std::optional<std::array<uint8_t, 6>> mac;
  bool isLoopback = false;
  bool isEthernet = true;
  bool isVirtual = false;
  bool isWireless = false;
  bool isEnabled = true;
};

// The system's display name: "Windows 10"; on Linux the distribution's
// ("Debian GNU/Linux 12 (bookworm)").
std::string OsName();
// The kernel family: "Windows NT", "Linux".
std::string OsKernelName();
// The product name Windows keeps in its registry; on Linux the
// distribution's name ("Debian GNU/Linux"), else the kernel's.
std::string OsProductName();
// The system's version ("10.0 (Build 19045)"); on Linux the kernel release.
std::string OsVersion();
// "X64", "X86", "ARM", "ARM64", "MIPS", "PPC", "IA64" or "Unknown".
std::string OsArchitecture();
// %USERPROFILE% on Windows, $HOME elsewhere; NotFoundException with the
// variable's name when it is unset.
std::string HomeDirectory();
// The effective user's name; empty when unknown or longer than 99 bytes.
std::string UserName();
// "XX:XX:XX:XX:XX:XX" of the first enabled, physical, wired, non-loopback
// adapter; "00:00:00:00:00:00" when there is none.
std::string MacAddress();
// The variable's value; when the exact name is absent, the first variable
// whose name matches ignoring ASCII case. NotFoundException (the name) when
// there is none.
std::string GetEnv(const std::string& name);
bool HasEnv(const std::string& name);
std::string ProcessImagePath();
// The product version embedded in the executable, "0.0.0.0" without one.
std::string ProcessVersion();
int32_t CurrentProcessId();
// Adapters in interface-index order.
std::vector<NetworkAdapter> NetworkAdapters();

// The MAC address rule applied to a given adapter list.
std::string ChooseMacAddress(const std::vector<NetworkAdapter>& adapters);

}  // namespace Tessel
