// Names the calling thread for debuggers and system tools.
#pragma once

#include <string>

namespace Tessel {

// The system keeps at most 15 bytes of the name; the rest is cut off. Every
// thread the framework starts calls this first, so it also gives the thread
// its alternate signal stack (UseAlternateSignalStack).
void SetThreadName(const std::string& name);

}  // namespace Tessel
