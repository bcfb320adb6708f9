// The Windows half of the support layer: conversions, the Win32 error
// category, the process's token and the current user's SID. Only what needs
// <windows.h> lives here.
#include "tessel/sys/win32.h"

// After windows.h.
#include <sddl.h>
#include <winsock2.h>

#include <vector>

#include "tessel/sys/utf.h"

namespace Tessel::Sys {
namespace {

// WinHTTP's codes have their texts in its own module.
constexpr unsigned long kFirstWinHttpError = 12000;
constexpr unsigned long kLastWinHttpError = 12999;

// The system's text for a code on one line, or an empty string if it has none; message() then
// looks for another.
std::string SystemText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= kFirstWinHttpError && code <= kLastWinHttpError) {
    // Finds the module only if the process has it loaded already. With both flags set the module
    // is searched first and the system after it; without the module only the system is asked.
    module = GetModuleHandleW(L"winhttp.dll");
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // With ALLOCATE_BUFFER the function writes a pointer through this argument, hence the cast of
  // the address. If it fails, text stays null and the result is empty.
  const DWORD length =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  LocalMemory owned(text);
  std::string utf8 = text ? ToUtf8(std::wstring_view(text, length)) : std::string();
  // One line: the system ends its texts with a line break, some hold more.
  for (char& c : utf8) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!utf8.empty() && utf8.back() == ' ') utf8.pop_back();
  return utf8;
}

// WinHTTP's commonest codes, for systems whose winhttp.dll has no text for
// them (Wine's).
const char* WinHttpText(unsigned long code) {
  switch (code) {
    case 12002: return "The operation timed out";
    case 12007: return "The server name or address could not be resolved";
    case 12017: return "The operation was canceled";
    case 12029: return "A connection with the server could not be established";
    case 12030: return "The connection with the server was terminated abnormally";
    default: return nullptr;
  }
}

// Gives Windows codes a place in std::error_code. Win32, WinHTTP and Winsock errors share this one
// category, as their numbers do not overlap in the ranges used here.
class Win32ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int error) const override {
    const unsigned long code = static_cast<unsigned long>(error);
    // Three sources in turn: the system, the small WinHTTP table, then the bare word. The number
    // is added in each case, so 12002 without a system text reads "The operation timed out
    // (12002)".
    std::string text = SystemText(code);
    if (text.empty()) {
      const char* fallback = WinHttpText(code);
      text = fallback ? fallback : "Error";
    }
    return text + " (" + std::to_string(code) + ")";
  }

  // Lets callers compare with std::errc and not know Windows codes: an error holding
  // WSAECONNREFUSED equals std::errc::connection_refused. Several codes may share a condition, as
  // the two for a missing file or path do. Other modules' results depend on these rows, so
  // changing one changes which branch a caller takes.
  std::error_condition default_error_condition(int error) const noexcept override {
    struct Meaning {
      unsigned long error;
      std::errc condition;
    };
    static constexpr Meaning kMeanings[] = {
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_INVALID_NAME, std::errc::no_such_file_or_directory},
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
        {ERROR_LOCK_VIOLATION, std::errc::no_lock_available},
        {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor},
        {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
        {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
        {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
        {ERROR_FILE_EXISTS, std::errc::file_exists},
        {ERROR_ALREADY_EXISTS, std::errc::file_exists},
        {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
        {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
        {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
        {ERROR_NOT_SUPPORTED, std::errc::not_supported},
        {ERROR_CALL_NOT_IMPLEMENTED, std::errc::function_not_supported},
        {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
        {ERROR_TIMEOUT, std::errc::timed_out},
        {WAIT_TIMEOUT, std::errc::timed_out},
        {ERROR_NO_UNICODE_TRANSLATION, std::errc::illegal_byte_sequence},
        {12002, std::errc::timed_out},           // ERROR_WINHTTP_TIMEOUT
        {12017, std::errc::operation_canceled},  // ERROR_WINHTTP_OPERATION_CANCELLED
        {ERROR_BUFFER_OVERFLOW, std::errc::filename_too_long},
        {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
        {WSAEINTR, std::errc::interrupted},
        {WSAEBADF, std::errc::bad_file_descriptor},
        {WSAEACCES, std::errc::permission_denied},
        {WSAEFAULT, std::errc::bad_address},
        {WSAEINVAL, std::errc::invalid_argument},
        {WSAEMFILE, std::errc::too_many_files_open},
        {WSAEWOULDBLOCK, std::errc::operation_would_block},
        {WSAEINPROGRESS, std::errc::operation_in_progress},
        {WSAEALREADY, std::errc::connection_already_in_progress},
        {WSAENOTSOCK, std::errc::not_a_socket},
        {WSAEMSGSIZE, std::errc::message_size},
        {WSAEAFNOSUPPORT, std::errc::address_family_not_supported},
        {WSAEADDRINUSE, std::errc::address_in_use},
        {WSAEADDRNOTAVAIL, std::errc::address_not_available},
        {WSAENETDOWN, std::errc::network_down},
        {WSAENETUNREACH, std::errc::network_unreachable},
        {WSAENETRESET, std::errc::network_reset},
        {WSAECONNABORTED, std::errc::connection_aborted},
        {WSAECONNRESET, std::errc::connection_reset},
        {WSAENOBUFS, std::errc::no_buffer_space},
        {WSAEISCONN, std::errc::already_connected},
        {WSAENOTCONN, std::errc::not_connected},
        {WSAETIMEDOUT, std::errc::timed_out},
        {WSAECONNREFUSED, std::errc::connection_refused},
        {WSAEHOSTUNREACH, std::errc::host_unreachable},
    };
    for (const Meaning& meaning : kMeanings) {
      if (meaning.error == static_cast<unsigned long>(error)) {
        return std::make_error_condition(meaning.condition);
      }
    }
    // A code without a row stays itself in this category, so it equals no std::errc value.
    return {error, *this};
  }
};

}  // namespace

// Replaces wide. On malformed UTF-8 Utf8ToUtf16 has cleared its output, so wide is empty beside
// the error; PathFromUtf8 uses that error to turn to the ANSI code page.
std::error_code ToWide(std::string_view utf8, std::wstring& wide) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide text is UTF-16");
  std::u16string utf16;
  const std::error_code error = Utf8ToUtf16(utf8, utf16);
  wide.assign(utf16.begin(), utf16.end());
  return error;
}

// Never fails, as names and system texts must be printable. An unpaired surrogate, which a Windows
// file name may hold, becomes U+FFFD, so such a name does not survive the way back through ToWide.
std::string ToUtf8(std::wstring_view wide) {
  // The cast relies on both character types having the same size, which ToWide asserts.
  return Utf16ToUtf8Lenient(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

const std::error_category& Win32Category() {
  // Error categories are compared by address, so there must be only one object; the local static
  // also makes it ready for use during static initialization.
  static const Win32ErrorCategory category;
  return category;
}

std::error_code Win32Error(unsigned long code) {
  // Zero gives the default code, so success compares equal to std::error_code(), which a zero in
  // this category would not.
  return code == 0 ? std::error_code() : std::error_code(static_cast<int>(code), Win32Category());
}

// Call it straight after the function that failed: other calls, even those made by a destructor,
// may overwrite the thread's last error.
std::error_code LastWin32Error() { return Win32Error(GetLastError()); }

std::error_code LastWinsockError() {
  return Win32Error(static_cast<unsigned long>(WSAGetLastError()));
}

// Fills information with the structure for kind, which the caller casts. Pointers within it, such
// as the SID of TOKEN_USER, point into the same vector, so it must outlive them and stay
// unresized.
std::error_code ProcessTokenInformation(TOKEN_INFORMATION_CLASS kind,
                                        std::vector<char>& information) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastWin32Error();
  const UniqueHandle token(raw);
  DWORD size = 0;
  // Expected to fail: it only asks for the size. A true failure leaves size at 0, and the second
  // call then reports it.
  GetTokenInformation(token.Get(), kind, nullptr, 0, &size);
  // At least one byte, so that data() is a real pointer even then.
  information.assign(size ? size : 1, 0);
  if (!GetTokenInformation(token.Get(), kind, information.data(), size, &size)) {
    return LastWin32Error();
  }
  return {};
}

// Leaves sid as it was on failure. The text form is for building SDDL, as OwnerOnlyDescriptor
// does.
std::error_code CurrentUserSid(std::wstring& sid) {
  std::vector<char> user;
  if (std::error_code error = ProcessTokenInformation(TokenUser, user)) return error;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return LastWin32Error();
  }
  const LocalMemory owned(text);
  sid = text;
  return {};
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  // A SID without a text must not spoil the message it is meant for, so a mark takes its place.
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "?";
  const LocalMemory owned(text);
  return ToUtf8(text);
}

std::error_code DescriptorFromSddl(const std::wstring& sddl, LocalMemory& descriptor) {
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made,
                                                            nullptr)) {
    return LastWin32Error();
  }
  // Reached only on success: after an error the caller's descriptor still holds what it held
  // before.
  descriptor.reset(made);
  return {};
}

std::error_code OwnerOnlyDescriptor(LocalMemory& descriptor) {
  std::wstring sid;
  if (std::error_code error = CurrentUserSid(sid)) return error;
  // One entry in a protected list: full file access for the current user, nothing inherited. For
  // S-1-5-18 the text is D:P(A;;FA;;;S-1-5-18). SYSTEM and Administrators get no entry of their
  // own.
  return DescriptorFromSddl(L"D:P(A;;FA;;;" + sid + L")", descriptor);
}

}  // namespace Tessel::Sys
