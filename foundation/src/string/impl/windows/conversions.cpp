// Text conversions on Windows, through the system's own conversion calls:
// UTF-16 is the system's text, "ANSI" its active code page.
#include <climits>

#include "impl/windows/win32.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {

std::u16string Utf8ToWide(const std::string& text) {
  const std::wstring wide = Win32::Wide(text);
  return std::u16string(wide.begin(), wide.end());
}

std::string WideToUtf8(const std::u16string& text) {
  const std::wstring wide(text.begin(), text.end());
  return Win32::Narrow(wide);
}

std::string AnsiToUtf8(const std::string& text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::string();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return Win32::Narrow(wide);
}

// Text the code page cannot show gives nothing, as it does where iconv
// converts: a best-fit or "?" in its place would name another file.
std::string Utf8ToAnsi(const std::string& text) {
  const std::wstring wide = Win32::Wide(text);
  if (wide.empty()) return std::string();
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
