// The Windows half of the file names: UTF-16 from and to UTF-8, and the
// ANSI code page for bytes that are not UTF-8.
#include "tessel/sys/path.h"

#include "tessel/sys/win32.h"

namespace Tessel::Sys {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  std::wstring wide;
  if (!ToWide(utf8, wide)) return wide;
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::filesystem::path();
  wide.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_ACP, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8FromPath(const std::filesystem::path& path) { return ToUtf8(path.native()); }

}  // namespace Tessel::Sys
