// The process environment.
#pragma once

#include <string>

namespace Tessel::Impl {

// The value of variable `name`; when the exact name is absent, of the first
// variable whose name matches ignoring ASCII case, as Windows names match.
// Null when there is none.
const char* FindEnv(const std::string& name);

}  // namespace Tessel::Impl
