// System information on Linux: os-release, uname, the password database,
// /proc and sysfs.
#include "tessel/foundation/system/system_info.h"

#include <sstream>

#include "system/impl/posix/network_adapters.h"
#include "system/impl/posix/os_facts.h"
#include "system/impl/posix/user_account.h"
#include "system/impl/proc.h"
#include "tessel/foundation/exception.h"

// Defined by each program at build time (its product version); absent in
// libraries and tests.
extern "C" __attribute__((weak)) const char* tessel_product_version();

namespace Tessel {
namespace {

// Both messages are passed to Kernel() below and appear only when the kernel facts themselves
// cannot be had; an empty os-release field is never an error by itself.
constexpr const char* kVersionError = "Cannot get OS version information";
constexpr const char* kProductError = "Cannot get OS ProductName information";

// Turns missing kernel facts into a SystemException with the caller's message, so callers can use
// the fields without a check of their own.
Impl::Kernel Kernel(const char* error) {
  std::optional<Impl::Kernel> kernel = Impl::KernelFacts();
  if (!kernel) TESSEL_THROW(SystemException, error);
  return *kernel;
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
  std::string name = Impl::OsReleaseField("PRETTY_NAME");
  if (name.empty()) name = Impl::OsReleaseField("NAME");
  // The kernel is asked only when both fields are empty, so this can throw only then.
  return name.empty() ? Kernel(kVersionError).name : name;
}

std::string OsKernelName() { return Kernel(kVersionError).name; }

std::string OsProductName() {
  std::string name = Impl::OsReleaseField("NAME");
  return name.empty() ? Kernel(kProductError).name : name;
}

std::string OsVersion() { return Kernel(kVersionError).release; }

// Order matters: "arm64" must be matched before the "arm" prefix, or it would come out as ARM. The
// prefix tests take in whole families, so "armv7l" is ARM and "ppc64le" is PPC.
std::string OsArchitecture() {
  std::string machine = Kernel(kVersionError).machine;
  if (machine == "x86_64" || machine == "amd64") return "X64";
  // Accepts any third-position digit, as in "i386" and "i686"; the length test comes first, so
  // substr(2) cannot run past the end.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "X86";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  if (machine.compare(0, 3, "arm") == 0) return "ARM";
  if (machine.compare(0, 4, "mips") == 0) return "MIPS";
  if (machine.compare(0, 3, "ppc") == 0) return "PPC";
  if (machine == "ia64") return "IA64";
  return "Unknown";
}

std::string HomeDirectory() { return GetEnv("HOME"); }

// A name of 100 bytes or more is reported as empty, not cut short; 99 is the longest returned.
std::string UserName() {
  std::optional<Impl::UserAccount> user = Impl::EffectiveUser();
  return user && user->name.size() < 100 ? user->name : std::string();
}

std::string ProcessImagePath() { return Impl::ExecutablePath(CurrentProcessId()); }

std::string ProcessVersion() {
  // An undefined weak function has a null address, so it must be tested before the call.
  if (!tessel_product_version) return "0.0.0.0";
  const char* version = tessel_product_version();
  return version && *version ? NormalizeVersion(version) : "0.0.0.0";
}

std::vector<NetworkAdapter> NetworkAdapters() {
  return Impl::ReadNetworkAdapters("/sys/class/net", Impl::InterfaceAddresses());
}

}  // namespace Tessel
