// The POSIX half's system facts: os-release and uname.
#include "system/impl/posix/os_facts.h"

#include <sys/utsname.h>

#include <fstream>

namespace Tessel::Impl {

std::string OsReleaseField(const std::string& field) {
  // The first file that opens decides: a field absent from /etc/os-release is not looked for in
  // the other.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      // Comparing the "=" as well keeps "VERSION" from matching a "VERSION_ID=" line.
      if (line.compare(0, field.size() + 1, field + "=") != 0) continue;
      std::string value = line.substr(field.size() + 1);
      // The length check stops a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return std::string();
  }
  return std::string();
}

std::optional<Kernel> KernelFacts() {
  utsname info{};
  if (uname(&info) != 0) return std::nullopt;
  return Kernel{info.sysname, info.release, info.machine};
}

}  // namespace Tessel::Impl
