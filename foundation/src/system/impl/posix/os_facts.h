// What the running system says about itself: os-release and uname.
#pragma once

#include <optional>
#include <string>

namespace Tessel::Impl {

// One field of os-release (/etc, else /usr/lib), unquoted; empty when absent.
std::string OsReleaseField(const std::string& field);

struct Kernel {
  std::string name;     // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};

// uname's answer; none when it fails.
std::optional<Kernel> KernelFacts();

}  // namespace Tessel::Impl
