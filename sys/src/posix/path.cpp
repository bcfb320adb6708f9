// The POSIX half of the file names: they are bytes, taken and given as they are.
#include "tessel/sys/path.h"

namespace Tessel::Sys {

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::string(utf8); }

std::string Utf8FromPath(const std::filesystem::path& path) { return path.native(); }

}  // namespace Tessel::Sys
