// Names the calling thread for debuggers and system tools.
#pragma once

#include <string>

namespace Tessel {

// The system keeps at most 15 bytes of the name; the rest is cut off.
void SetThreadName(const std::string& name);

}  // namespace Tessel
