// Small helpers for the foundation's Windows halves: text in the system's
// UTF-16, owned handles, and a system error's own words.
#pragma once

#include <windows.h>

#include <string>

namespace Tessel::Win32 {

// UTF-8 to UTF-16 and back; empty for text that is not valid UTF-8 (or
// UTF-16), as the conversions of string_util.h answer.
std::wstring Wide(const std::string& utf8);
std::string Narrow(const wchar_t* wide, size_t length);
inline std::string Narrow(const std::wstring& wide) { return Narrow(wide.data(), wide.size()); }

// What the system says about an error code, on one line.
std::string ErrorText(DWORD error);

// A kernel handle closed with its owner. Null and INVALID_HANDLE_VALUE both
// mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(HANDLE handle = nullptr) {
    if (*this) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace Tessel::Win32
