// The WinHTTP session, URLs and bounded waits shared by the HTTP client and
// the update library's downloads.
#include "win_http.h"

#include "tessel/sys/win32.h"

namespace WinHttp {

namespace {

HINTERNET Open(DWORD flags) {
  HINTERNET made = WinHttpOpen(L"Tessel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags);
  if (!made) {
    made = WinHttpOpen(L"Tessel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, flags);
  }
  return made;
}

}  // namespace

HINTERNET Session() {
  static HINTERNET session = Open(0);
  return session;
}

HINTERNET AsyncSession() {
  static HINTERNET session = Open(WINHTTP_FLAG_ASYNC);
  return session;
}

bool Parse(const std::string& url, Url& parsed) {
  std::wstring wide;
  if (Tessel::Sys::ToWide(url, wide)) return false;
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
