// A package file in a directory feed that has no end, or none within any
// limit the tests set.
#pragma once

#include <filesystem>

namespace Tessel::Testing {

// Makes `package`: a link to /dev/zero on POSIX; on Windows, which has no
// such device, a file of zeros far beyond the limits (4 MiB).
void MakeEndlessPackage(const std::filesystem::path& package);

}  // namespace Tessel::Testing
