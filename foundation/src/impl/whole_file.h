// What each platform's half of the text files supplies to the shared code:
// a whole file's bytes.
//
// Threading: any thread.
#pragma once

#include <string>
#include <system_error>

namespace Tessel::Impl {

// False, with the reason in error, when the file cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes, std::error_code& error);

}  // namespace Tessel::Impl
