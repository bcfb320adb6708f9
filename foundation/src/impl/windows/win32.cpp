/*
 * Converts text between UTF-8 and UTF-16 and puts system error codes into words. Both conversions
 * call the system twice, once for the length and once to fill a string of that size, and ErrorText
 * passes the system's wide message through Narrow.
 */
#include "impl/windows/win32.h"

#include <climits>

namespace Tessel::Win32 {

std::wstring Wide(const std::string& utf8) {
  // The system call takes an int length and rejects zero, so both limits are answered before the
  // cast.
  if (utf8.empty() || utf8.size() > INT_MAX) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* wide, size_t length) {
  if (length == 0 || length > INT_MAX) return std::string();
  const int size = static_cast<int>(length);
  const int bytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, size, utf8.data(), bytes, nullptr,
                      nullptr);
  return utf8;
}

std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  // The system allocates the message, so it goes back through LocalFree; no arguments are passed,
  // so inserts such as %1 must stay unexpanded.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = text ? Narrow(text, length) : std::string();
  if (text) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
    result.pop_back();
  // No message, or one Narrow cannot convert, still gives text: code 5 would read "error 5".
  if (result.empty()) result = "error " + std::to_string(error);
  return result;
}

}  // namespace Tessel::Win32
