// The running process and thread as the system knows them, for the modules
// below the foundation that need no more than this.
//
// Threading: any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace Tessel::Sys {

uint32_t CurrentProcessId();

// Names the calling thread for debuggers, process lists and crash dumps. The
// POSIX half keeps the first 15 bytes (the system's limit); a name the
// system refuses only costs the debugger a label.
void NameThisThread(std::string_view name);

}  // namespace Tessel::Sys
