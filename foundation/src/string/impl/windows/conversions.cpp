// The ANSI conversions on Windows, through the system's own calls: "ANSI" is
// its active code page. Only what differs from the POSIX half lives here.
#include <windows.h>

#include <climits>

#include "tessel/foundation/string/string_util.h"
#include "tessel/sys/win32.h"

namespace Tessel {

std::string AnsiToUtf8(const std::string& text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return Sys::ToUtf8(wide);
}

// Text the code page cannot show gives nothing, as it does where iconv
// converts: a best-fit or "?" in its place would name another file.
std::string Utf8ToAnsi(const std::string& text) {
  std::wstring wide;
  if (Sys::ToWide(text, wide) || wide.empty() || wide.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(wide.size());
  BOOL lossy = FALSE;
  const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0,
                                        nullptr, &lossy);
  if (bytes <= 0 || lossy) return std::string();
  std::string ansi(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, ansi.data(), bytes, nullptr,
                      nullptr);
  return ansi;
}

}  // namespace Tessel
