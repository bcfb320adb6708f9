// File names between the system's text and the file system: UTF-8 inside
// the system; outside, UTF-16 on Windows and bytes as they are on POSIX.
// A std::filesystem::path made from a std::string, or read back with
// string(), goes through the ANSI code page on Windows instead, which
// garbles (or cannot spell) names outside it.
//
//   std::ifstream in(Sys::PathFromUtf8(config.GetString("log.path")) / "x.ini");
//   measured("application.dir", Sys::Utf8FromPath(command.parent_path()));
//
// Threading: any thread.
// Errors: none; neither throws. On Windows, text that is not UTF-8 is read
// in the ANSI code page (what such bytes from elsewhere are), and unpaired
// surrogates in a name read back as U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Tessel::Sys {

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace Tessel::Sys
