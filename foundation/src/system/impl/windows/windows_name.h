// The display name of a Windows release from its version numbers, apart
// from the calls that read them, so that every row can be tested.
//
// Threading: any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace Tessel::Impl {

// The first build of Windows 11, which still reports itself as 10.0.
inline constexpr unsigned kFirstWindows11Build = 22000;

using FileVersion = std::array<unsigned, 4>;

// `shell` is asked only for 6.2, whose kernel hides 8.1 and later from
// programs without a manifest.
std::string WindowsName(unsigned major, unsigned minor, unsigned build, bool workstation,
                        const std::function<std::optional<FileVersion>()>& shell);

}  // namespace Tessel::Impl
