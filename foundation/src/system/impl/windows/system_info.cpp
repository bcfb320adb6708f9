// System information on Windows: the version the kernel reports (not the
// one an application manifest would let it pretend), the registry, the
// process's version resource, and the IP Helper API's adapters.
#include "tessel/foundation/system/system_info.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// Not before <winsock2.h>, which it needs.
#include <iphlpapi.h>

#include <array>
#include <optional>
#include <vector>

#include "system/impl/windows/windows_name.h"
#include "tessel/foundation/exception.h"
#include "tessel/sys/win32.h"

namespace Tessel {
namespace {

constexpr const char* kVersionError = "Cannot get OS version information";
constexpr const char* kProductError = "Cannot get OS ProductName information";

// Finds RtlGetVersion by name in ntdll, which is loaded in every process, so no LoadLibrary is
// needed; the static makes the lookup happen once. Throws when the function is missing or returns
// a non-zero status.
OSVERSIONINFOEXW KernelVersion() {
  using Query = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW info{};
  // Must be set before the call: the size tells RtlGetVersion that the longer structure was
  // passed, so that it also fills wProductType, which OsName needs.
  info.dwOSVersionInfoSize = sizeof info;
  if (!query || query(&info) != 0) TESSEL_THROW(SystemException, kVersionError);
  return info;
}

// The product version of a file's version resource, none without one.
std::optional<std::array<unsigned, 4>> ProductVersionOf(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return std::nullopt;
  // Each 32-bit half packs two numbers: 0x00060003 gives 6 and 3. fixed points into data, so the
  // numbers are copied out before data goes.
  return std::array<unsigned, 4>{
      HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
      HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
}

// The shell's version tells Windows 8.1 and later apart from 8, which the
// kernel reports alike to programs without a manifest.
std::optional<Impl::FileVersion> ShellVersion() {
  wchar_t directory[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(directory, MAX_PATH);
  // On success length leaves out the terminator; for too small a buffer it is the size needed, so
  // MAX_PATH or more means there is no path to use.
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return ProductVersionOf(std::wstring(directory, length) + L"\\explorer.exe");
}

// Reads from the 64-bit view whatever the bitness of this process. Asks for the size first and
// then for the text; none when either call fails, for example because the value is missing.
std::optional<std::string> ReadRegistryText(HKEY root, const wchar_t* path, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, path, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  // size counts bytes, terminator included: "Pro" takes 8, so 5 characters are set aside and
  // wcsnlen below cuts the text back to 3.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(root, path, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.resize(wcsnlen(value.c_str(), value.size()));
  return Sys::ToUtf8(value);
}

// An adapter is physical when its class key says it is both physical and
// shown to users (NCF_PHYSICAL 0x04, NCF_HAS_UI 0x80).
bool IsVirtual(const std::string& id) {
  constexpr wchar_t kClass[] =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}";
  HKEY classKey = nullptr;
  // Only an adapter found under this key can be called virtual; when the key cannot be opened or
  // no entry matches id, the answer is false.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClass, 0, KEY_READ | KEY_WOW64_64KEY, &classKey) !=
      ERROR_SUCCESS)
    return false;
  bool isVirtual = false;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // RegEnumKeyExW overwrites length with the length of the name found, so it is set anew in each
    // round.
    DWORD length = 256;
    // Any failure ends the search, the end of the list included. Leaving by break and not by
    // return lets classKey be closed below.
    if (RegEnumKeyExW(classKey, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::optional<std::string> instance = ReadRegistryText(classKey, name, L"NetCfgInstanceId");
    if (!instance || *instance != id) continue;
    DWORD characteristics = 0, size = sizeof characteristics;
    if (RegGetValueW(classKey, name, L"Characteristics", RRF_RT_REG_DWORD, nullptr,
                     &characteristics, &size) != ERROR_SUCCESS)
      continue;
    // Both bits must be set for a physical adapter: 0x84 gives false, while 0x04 or 0x80 alone
    // gives true.
    isVirtual = (characteristics & 0x04) == 0 || (characteristics & 0x80) == 0;
    break;
  }
  RegCloseKey(classKey);
  return isVirtual;
}

}  // namespace

namespace Impl {

// Works from its arguments and asks the system nothing itself. shellVersion is a function and not
// a value so that the version resource of explorer.exe is read only for 6.2, the one case that
// calls it.
std::string WindowsName(unsigned major, unsigned minor, unsigned build, bool workstation,
                        const std::function<std::optional<FileVersion>()>& shellVersion) {
  if (major == 5) {
    if (minor == 0) return "Windows 2000";
    if (minor == 1) return "Windows XP";
    if (minor == 2) return "Windows Server 2003/Windows Server 2003 R2";
    return "Unknown";
  }
  if (major == 6) {
    switch (minor) {
      case 0: return workstation ? "Windows Vista" : "Windows Server 2008";
      case 1: return workstation ? "Windows 7" : "Windows Server 2008 R2";
      case 2:
        if (auto shell = shellVersion()) {
          std::string name = "Windows " + std::to_string((*shell)[0]);
          if ((*shell)[1] != 0) name += "." + std::to_string((*shell)[1]);
          return name;
        }
        return workstation ? "Windows 8" : "Windows Server 2012";
      case 3: return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
      default: return "Unknown";
    }
  }
  if (major == 10 && minor == 0) {
    // Windows 11 still calls itself 10.0; only its build tells.
    if (!workstation) return "Windows Server 2016";
    return build >= kFirstWindows11Build ? "Windows 11" : "Windows 10";
  }
  return "Unknown";
}

}  // namespace Impl

std::string OsName() {
  const OSVERSIONINFOEXW info = KernelVersion();
  return Impl::WindowsName(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber,
                           info.wProductType == VER_NT_WORKSTATION, ShellVersion);
}

std::string OsKernelName() {
  // The platform id tells the family of the kernel and not its release: systems built on NT report
  // 2, whatever their version.
  switch (KernelVersion().dwPlatformId) {
    case 0: return "Windows 3.x";
    case 1: return KernelVersion().dwMinorVersion != 0 ? "Windows 98" : "Windows 95";
    case 2: return "Windows NT";
    default: return "Unknown";
  }
}

std::string OsProductName() {
  std::optional<std::string> name = ReadRegistryText(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  // Throws where UserName and ProcessImagePath would return an empty string.
  if (!name) TESSEL_THROW(SystemException, kProductError);
  return *name;
}

std::string OsVersion() {
  const OSVERSIONINFOEXW info = KernelVersion();
  // The same case in which WindowsName asks the shell, so OsName and OsVersion draw on the same
  // source. Without a shell version the kernel's numbers below are used.
  if (info.dwMajorVersion == 6 && info.dwMinorVersion == 2) {
    if (auto shell = ShellVersion()) {
      return std::to_string((*shell)[0]) + "." + std::to_string((*shell)[1]) + " (Build " +
             std::to_string((*shell)[2]) + ")";
    }
  }
  // The bracket stays open until a service pack, if any, has been added: 6.1, build 7601 and
  // "Service Pack 1" give "6.1 (Build 7601: Service Pack 1)".
  std::string version = std::to_string(info.dwMajorVersion) + "." +
                        std::to_string(info.dwMinorVersion) + " (Build " +
                        std::to_string(info.dwBuildNumber & 0xFFFF);
  const std::string servicePack = Sys::ToUtf8(info.szCSDVersion);
  if (!servicePack.empty()) version += ": " + servicePack;
  return version + ")";
}

std::string OsArchitecture() {
  SYSTEM_INFO info{};
  // Reports the machine and not the emulated environment: a 32-bit x86 process on x64 Windows gets
  // 9 here, thus "X64", where GetSystemInfo would give it 0.
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case 0: return "X86";
    case 1: return "MIPS";
    case 2: return "ALPHA";
    case 3: return "PPC";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "X64";
    case 10: return "IA64/32";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

std::string HomeDirectory() { return GetEnv("USERPROFILE"); }

std::string UserName() {
  wchar_t name[100];
  DWORD length = 100;
  // The test for zero keeps length - 1 below from wrapping round.
  if (!GetUserNameW(name, &length) || length == 0) return std::string();
  return Sys::ToUtf8({name, length - 1});  // the count includes the terminator
}

std::string ProcessImagePath() {
  std::vector<wchar_t> buffer(1024);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    // A path that does not fit is cut off and the buffer size returned, so only a smaller length
    // proves it whole. Otherwise the buffer doubles, from 1024 to 2048 and so on, and the call is
    // repeated.
    if (length < buffer.size()) return Sys::ToUtf8({buffer.data(), length});
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProcessVersion() {
  std::vector<wchar_t> path(1024);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "0.0.0.0";
    if (length < path.size()) {
      // Drops the terminator and the unused tail, which would otherwise become part of the file
      // name built below.
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto version = ProductVersionOf(std::wstring(path.begin(), path.end()));
  if (!version) return "0.0.0.0";
  return std::to_string((*version)[0]) + "." + std::to_string((*version)[1]) + "." +
         std::to_string((*version)[2]) + "." + std::to_string((*version)[3]);
}

std::vector<NetworkAdapter> NetworkAdapters() {
  std::vector<NetworkAdapter> adapters;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<BYTE> buffer;
  // Preset so that the loop makes its first call.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // When the buffer is too small, the call puts the size needed into size, which the next round
    // allocates. Adapters may be added between two calls, so this is tried up to three times.
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return adapters;
  // The entries form a linked list inside buffer, and their strings and addresses lie there too,
  // so buffer must outlive the loop.
  for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry;
       entry = entry->Next) {
    NetworkAdapter adapter;
    // The adapter's GUID in braces, the text that the registry keeps as NetCfgInstanceId and by
    // which IsVirtual finds the adapter.
    adapter.id = entry->AdapterName ? entry->AdapterName : "";
    adapter.name = entry->FriendlyName ? Sys::ToUtf8(entry->FriendlyName) : "";
    adapter.deviceName = entry->Description ? Sys::ToUtf8(entry->Description) : "";
    // Only a six-byte address is taken as a MAC; with any other length mac keeps its initial
    // value.
    if (entry->PhysicalAddressLength == 6) {
      std::array<uint8_t, 6> mac{};
      for (size_t i = 0; i < 6; ++i) mac[i] = entry->PhysicalAddress[i];
      adapter.mac = mac;
    }
    for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      // An address that cannot be turned into text is left out, while the adapter itself is still
      // listed.
      if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) adapter.addresses.push_back(text);
    }
    adapter.isLoopback = entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    adapter.isEthernet = entry->IfType == IF_TYPE_ETHERNET_CSMACD;
    adapter.isWireless = entry->IfType == IF_TYPE_IEEE80211;
    // Disabled adapters are not listed at all; a cable pulled out still
    // leaves an adapter enabled.
    adapter.isEnabled = entry->OperStatus != IfOperStatusNotPresent;
    // Searches the class key again for each adapter, so it needs the id set above.
    adapter.isVirtual = IsVirtual(adapter.id);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace Tessel
