// Whether this process may write a file, asked of the system rather than
// read from permission bits (access lists, read-only media, and the rules of
// elevation decide).
#pragma once

#include <string>

namespace Tessel {

// True when `path` exists and opens for writing, or could be created (a
// file made to find out is removed again).
bool CanWriteFile(const std::string& path);

}  // namespace Tessel
