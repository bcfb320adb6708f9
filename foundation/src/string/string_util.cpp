/*
 * Splits, trims, lowercases and compares byte strings, and converts between UTF-8 and UTF-16
 * through the Sys helpers. ToLower and Trim change the caller's string and return it; both look
 * for ASCII characters alone, so multi-byte UTF-8 characters pass through unchanged.
 */
#include "tessel/foundation/string/string_util.h"

#include <algorithm>

#include "tessel/sys/utf.h"

namespace Tessel {

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  // An empty separator would be found at pos without moving it on, and the loop below would never
  // end.
  if (separator.empty()) {
    if (!text.empty()) parts.push_back(text);
    return parts;
  }
  size_t pos = 0;
  for (size_t found; (found = text.find(separator, pos)) != std::string::npos;
       pos = found + separator.size()) {
    // Empty parts are left out: ",a,,b" split at "," gives "a" and "b".
    if (found > pos) parts.push_back(text.substr(pos, found - pos));
  }
  if (pos < text.size()) parts.push_back(text.substr(pos));
  return parts;
}

std::string& ToLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string& Trim(std::string& text) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t end = text.size();
  while (end > 0 && space(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t begin = 0;
  while (begin < end && space(static_cast<unsigned char>(text[begin]))) ++begin;
  // The tail goes first, since cutting the front would shift end.
  text.erase(end);
  text.erase(0, begin);
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size check keeps the unsigned subtraction from wrapping when the suffix is longer.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Both directions are strict: text that is not valid gives nothing.
std::u16string Utf8ToWide(const std::string& text) {
  std::u16string wide;
  (void)Sys::Utf8ToUtf16(text, wide);  // empty when invalid
  return wide;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string utf8;
  (void)Sys::Utf16ToUtf8(text, utf8);  // empty when invalid
  return utf8;
}

}  // namespace Tessel
