// The process environment.
#pragma once

#include <optional>
#include <string>

namespace Tessel::Impl {

// The value of variable `name`; when the exact name is absent, of the first
// variable whose name matches ignoring ASCII case, as Windows names match.
// None when there is none.
std::optional<std::string> FindEnv(const std::string& name);

}  // namespace Tessel::Impl
