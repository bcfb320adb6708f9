// UTF-8, the text inside the system, to UTF-16, the text of Windows' calls,
// and back, with one rule for text that is not valid: what goes to the
// system must be valid, so invalid UTF-8 (and unpaired surrogates on the way
// in either direction) is an error, never a silent empty string; what the
// system gives back may hold unpaired surrogates (Windows file names can),
// which the lenient reading shows as U+FFFD rather than losing the rest.
//
//   std::u16string wide;
//   if (std::error_code error = Sys::Utf8ToUtf16(name, wide)) return error;
//
// Threading: any thread. Errors: std::errc::illegal_byte_sequence, and the
// output is left empty.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace Tessel::Sys {

// Overlong forms, surrogates encoded in UTF-8, code points past U+10FFFF and
// cut-off sequences are invalid.
[[nodiscard]] std::error_code Utf8ToUtf16(std::string_view utf8, std::u16string& utf16);
// Unpaired surrogates are invalid.
[[nodiscard]] std::error_code Utf16ToUtf8(std::u16string_view utf16, std::string& utf8);
// Unpaired surrogates become U+FFFD; never fails.
std::string Utf16ToUtf8Lenient(std::u16string_view utf16);

bool IsValidUtf8(std::string_view text);

}  // namespace Tessel::Sys
