// Small text helpers. All text is UTF-8 unless a name says otherwise.
//
// Threading: any thread.
#pragma once

#include <string>
#include <vector>

namespace Tessel {

// Splits at every occurrence of `separator`, dropping empty pieces.
std::vector<std::string> Split(const std::string& text, const std::string& separator);
// Lower-cases ASCII letters in place.
std::string& ToLower(std::string& text);
// Removes leading and trailing white space in place.
std::string& Trim(std::string& text);
bool EndsWith(const std::string& text, const std::string& suffix);

// UTF-8 <-> UTF-16 (surrogate pairs for characters beyond the BMP).
// Invalid input gives an empty result.
std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

// Between the locale's multibyte code set and UTF-8; a failed conversion gives
// an empty result.
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

}  // namespace Tessel
