// What every Windows half needs: UTF-8 at our boundary and UTF-16 at the
// system's, Win32 and Winsock codes as std::error_code with the system's own
// text, kernel handles and LocalAlloc'd memory that free themselves, the
// process's token and the current user's SID for access lists, and whether
// a privileged copy may trust an object's security descriptor. Include from
// Windows halves only.
//
//   std::wstring wide;
//   if (std::error_code error = Sys::ToWide(path, wide)) return error;
//   Sys::UniqueHandle file(CreateFileW(wide.c_str(), ...));
//   if (!file) return Sys::LastWin32Error();
//
// Threading: any thread; Last*Error read the calling thread's code.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessel/sys/status.h"

namespace Tessel::Sys {

// std::errc::illegal_byte_sequence for invalid UTF-8: never a silent "".
[[nodiscard]] std::error_code ToWide(std::string_view utf8, std::wstring& wide);
// Lone surrogates (which Windows file names may hold) become U+FFFD.
std::string ToUtf8(std::wstring_view wide);

// Win32 and Winsock codes (one number space): message() is the system's text
// on one line, then the number, "Access is denied. (5)" (WinHTTP's codes
// read from its own table); codes with a portable meaning compare equal to
// it (std::errc::permission_denied, std::errc::connection_refused, ...).
const std::error_category& Win32Category();
std::error_code Win32Error(unsigned long code);
std::error_code LastWin32Error();    // GetLastError()
std::error_code LastWinsockError();  // WSAGetLastError()

// A kernel handle closed with its owner. Null and INVALID_HANDLE_VALUE both
// mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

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

// Memory the system allocated with LocalAlloc for the caller.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// One class of this process's token information (TokenUser, TokenGroups,
// ...), in a buffer of the size it takes. The process's own token, also
// while the calling thread impersonates someone.
[[nodiscard]] std::error_code ProcessTokenInformation(TOKEN_INFORMATION_CLASS kind,
                                                      std::vector<char>& information);
// The SID of the user this process runs as, in its text form ("S-1-5-...").
[[nodiscard]] std::error_code CurrentUserSid(std::wstring& sid);
// A SID's text form; "?" for one that is not valid.
std::string SidText(PSID sid);
// A security descriptor from its SDDL text.
[[nodiscard]] std::error_code DescriptorFromSddl(const std::wstring& sddl, LocalMemory& descriptor);
// "D:P(A;;FA;;;<the user's SID>)": full access for this process's user,
// nothing inherited, nobody else.
[[nodiscard]] std::error_code OwnerOnlyDescriptor(LocalMemory& descriptor);

// The rights that change an object or what it holds: write data (add a
// file), append (add a subdirectory), delete a child, delete, change the
// access list or the owner, and the generic write and all.
inline constexpr DWORD kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                         DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                         GENERIC_ALL;

// Whether a privileged copy may trust an object with this descriptor
// (tessel/sys/trust.h): its owner is SYSTEM, Administrators, TrustedInstaller
// or `self` (the copy's user; may be null), and no access-allowed entry that
// applies to the object itself (inherit-only ones do not) grants any of
// `rights` to anyone else; OWNER RIGHTS counts as the owner. The reason
// reads after the object's name and "is": "owned by S-1-5-21-..., not SYSTEM
// or Administrators", "writable by S-1-1-0", "open to S-1-5-32-545".
Status CheckTrustedDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID self,
                              DWORD rights = kChangingRights);
// The same of an open file or directory, with this process's user as
// `self`; a link or junction (opened with FILE_FLAG_OPEN_REPARSE_POINT) is
// not trusted. The reason reads after the object's name: "is writable by
// S-1-1-0", "is a symbolic link or junction", "cannot be examined: ...". The
// handle needs READ_CONTROL.
Status CheckTrustedFile(HANDLE file, DWORD rights = kChangingRights);

}  // namespace Tessel::Sys
