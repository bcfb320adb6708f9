#include "tessel/foundation/system/system_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "system/impl/network_adapters.h"
#include "system/impl/proc.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/format.h"
#include "tessel/foundation/string_util.h"

extern char** environ;

// Defined by each program at build time (its product version); absent in
// libraries and tests.
extern "C" __attribute__((weak)) const char* tessel_product_version();

namespace Tessel {
namespace {

constexpr const char* kVersionError = "Cannot get OS version information";
constexpr const char* kProductError = "Cannot get OS ProductName information";

// One field of os-release, unquoted; empty when absent.
std::string OsReleaseField(const std::string& field) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, field.size() + 1, field + "=") != 0) continue;
      std::string value = line.substr(field.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return std::string();
  }
  return std::string();
}

utsname Uname() {
  utsname info{};
  if (uname(&info) != 0) TESSEL_THROW(SystemException, kVersionError);
  return info;
}

bool NameMatches(const char* entry, const std::string& name, bool ignoreCase) {
  for (size_t i = 0; i < name.size(); ++i) {
    char a = entry[i];
    char b = name[i];
    if (a == '\0' || a == '=') return false;
    if (ignoreCase) {
      a = static_cast<char>(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a);
      b = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    }
    if (a != b) return false;
  }
  return entry[name.size()] == '=';
}

// Windows variable names are case-insensitive; an exact match still wins.
const char* FindEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return nullptr;
  if (const char* value = getenv(name.c_str())) return value;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (NameMatches(*entry, name, true)) return *entry + name.size() + 1;
  }
  return nullptr;
}

std::string NormalizeVersion(const std::string& text) {
  unsigned parts[4] = {0, 0, 0, 0};
  std::istringstream in(text);
  for (unsigned& part : parts) {
    if (!(in >> part)) break;
    if (in.peek() != '.') break;
    in.get();
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

}  // namespace

std::string OsName() {
  std::string name = OsReleaseField("PRETTY_NAME");
  if (name.empty()) name = OsReleaseField("NAME");
  return name.empty() ? std::string(Uname().sysname) : name;
}

std::string OsKernelName() { return Uname().sysname; }

std::string OsProductName() {
  std::string name = OsReleaseField("NAME");
  if (!name.empty()) return name;
  utsname info{};
  if (uname(&info) != 0) TESSEL_THROW(SystemException, kProductError);
  return info.sysname;
}

std::string OsVersion() { return Uname().release; }

std::string OsArchitecture() {
  std::string machine = Uname().machine;
  if (machine == "x86_64" || machine == "amd64") return "X64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "X86";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine.compare(0, 3, "arm") == 0) return "ARM";
  if (machine.compare(0, 4, "mips") == 0) return "MIPS";
  if (machine.compare(0, 3, "ppc") == 0) return "PPC";
  if (machine == "ia64") return "IA64";
  return "Unknown";
}

std::string HomeDirectory() { return GetEnv("HOME"); }

std::string UserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
    return std::string();
  std::string name = result->pw_name;
  return name.size() < 100 ? name : std::string();
}

std::string ChooseMacAddress(const std::vector<NetworkAdapter>& adapters) {
  for (const auto& adapter : adapters) {
    if (!adapter.isEnabled || !adapter.isEthernet || adapter.isVirtual || adapter.isLoopback ||
        !adapter.mac)
      continue;
    std::string text;
    for (uint8_t byte : *adapter.mac) {
      if (!text.empty()) text += ':';
      Format(text, "%02?X", {byte});
    }
    if (!text.empty()) return text;
  }
  return "00:00:00:00:00:00";
}

std::string MacAddress() { return ChooseMacAddress(NetworkAdapters()); }

std::string GetEnv(const std::string& name) {
  const char* value = FindEnv(name);
  if (!value) TESSEL_THROW(NotFoundException, name);
  return value;
}

bool HasEnv(const std::string& name) { return FindEnv(name) != nullptr; }

std::string ProcessImagePath() { return Impl::ExecutablePath(getpid()); }

std::string ProcessVersion() {
  if (!tessel_product_version) return "0.0.0.0";
  const char* version = tessel_product_version();
  return version && *version ? NormalizeVersion(version) : "0.0.0.0";
}

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

std::vector<NetworkAdapter> NetworkAdapters() {
  return Impl::ReadNetworkAdapters("/sys/class/net", Impl::InterfaceAddresses());
}

}  // namespace Tessel
