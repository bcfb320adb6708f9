// What each half of the trust checks supplies to the walk both share.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tessel/sys/status.h"

namespace Tessel::Sys::Impl {

// The path a caller's text names (UTF-8 on Windows, bytes on POSIX), and
// back.
[[nodiscard]] std::error_code PathFromText(const std::string& text, std::filesystem::path& path);
std::string TextOfPath(const std::filesystem::path& path);

// Whether two absolute, normalised paths name the same place by their text
// (without regard to case on Windows).
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);

// Judges one object of the walk without following a link; the message
// names it.
Status Judge(const std::filesystem::path& object);

// Makes one directory as CreateProtectedDirectories says; one that exists
// already compares equal to std::errc::file_exists.
[[nodiscard]] std::error_code MakeProtectedDirectory(const std::filesystem::path& directory);

}  // namespace Tessel::Sys::Impl
