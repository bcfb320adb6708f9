#include "win_http.h"

#include <mutex>

namespace WinHttp {

HINTERNET Session() {
  static HINTERNET session = [] {
    HINTERNET made = WinHttpOpen(L"Tessel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!made) {
      made = WinHttpOpen(L"Tessel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, 0);
    }
    return made;
  }();
  return session;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  }
  return wide;
}

bool Parse(const std::string& url, Url& parsed) {
  const std::wstring wide = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
  parsed.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  parsed.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  parsed.port = parts.nPort;
  parsed.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  parsed.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (parsed.pathAndQuery.empty()) parsed.pathAndQuery = L"/";
  return !parsed.host.empty();
}

std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = 0;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                FORMAT_MESSAGE_IGNORE_INSERTS,
                            GetModuleHandleW(L"winhttp.dll"), code, 0,
                            reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  } else {
    length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  std::wstring wide(text ? text : L"", text ? length : 0);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) {
    wide.pop_back();
  }
  std::string message;
  if (!wide.empty()) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    message.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), message.data(),
                        size, nullptr, nullptr);
  }
  if (message.empty()) {
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: message = "the operation timed out"; break;
      case ERROR_WINHTTP_CANNOT_CONNECT: message = "cannot connect"; break;
      case ERROR_WINHTTP_CONNECTION_ERROR: message = "the connection was reset"; break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: message = "the name could not be resolved"; break;
      case ERROR_WINHTTP_OPERATION_CANCELLED: message = "cancelled"; break;
      default: message = "WinHTTP error";
    }
  }
  return message + " (" + std::to_string(code) + ")";
}

bool LimitTo(HINTERNET request, std::chrono::steady_clock::time_point deadline, DWORD connectMs) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return false;
  const int ms = static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
  const int connect = static_cast<int>(connectMs) < ms ? static_cast<int>(connectMs) : ms;
  // The wait for an answer's head has a time-out of its own, endless by
  // default under some WinHTTPs: a server that never answers would hold the
  // request past its deadline.
  DWORD response = static_cast<DWORD>(ms);
  return WinHttpSetTimeouts(request, connect, connect, ms, ms) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                          sizeof(response));
}

}  // namespace WinHttp
