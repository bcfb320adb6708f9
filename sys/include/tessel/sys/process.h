// The running process and thread as the system knows them, for the modules
// below the foundation that need no more than this.
//
// Threading: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tessel::Sys {

uint32_t CurrentProcessId();

// Names the calling thread for debuggers, process lists and crash dumps. The
// POSIX half keeps the first 15 bytes (the system's limit); a name the
// system refuses only costs the debugger a label.
void NameThisThread(std::string_view name);

// The program's arguments as UTF-8, the program's name first. On Windows,
// when `argv` is the one main was given, they are read again from the wide
// command line: the C runtime's argv is in the ANSI code page, which cannot
// spell every path. Otherwise (and on POSIX) argv as it is.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace Tessel::Sys
