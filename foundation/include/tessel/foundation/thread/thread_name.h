// Names the calling thread for debuggers and system tools.
#pragma once

#include <string>

namespace Tessel {

// Linux keeps at most 15 bytes of the name and cuts off the rest; Windows
// keeps it whole. Every thread the framework starts calls this first, so it
// also gives the thread its alternate signal stack (UseAlternateSignalStack).
// Threading: names the calling thread only.
void SetThreadName(const std::string& name);

}  // namespace Tessel
