// What the WinHTTP users of the platform libraries share: one session for
// the process, with the proxy the user's machine is set up for, URLs taken
// apart and bounded waits. Errors are WinHTTP's codes, which
// Sys::Win32Error reads (tessel/sys/win32.h).
// Threading: every function may be called from any thread.
#pragma once

#include <windows.h>
// After windows.h.
#include <winhttp.h>

#include <chrono>
#include <string>

namespace WinHttp {

// A WinHTTP handle that closes itself.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(HINTERNET handle = nullptr) {
    if (handle_) WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_ = nullptr;
};

// The process's session, made on first use and kept until the process ends:
// the system's automatic proxy detection where Windows has it (8.1 and
// later), else the machine's configured proxy. Null when WinHTTP fails.
HINTERNET Session();
// The same in WinHTTP's asynchronous mode, whose requests a close from
// another thread cancels (a synchronous request's may not be closed while
// in use).
HINTERNET AsyncSession();

// An http:// or https:// URL taken apart; false for anything else.
struct Url {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};
bool Parse(const std::string& url, Url& parsed);

// Bounds every following wait of the request by what is left until the
// deadline (connect: at most `connectMs`). False when it has passed.
bool LimitTo(HINTERNET request, std::chrono::steady_clock::time_point deadline, DWORD connectMs);

}  // namespace WinHttp
