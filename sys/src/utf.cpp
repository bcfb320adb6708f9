/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. The strict conversions clear
 * their output and return an illegal_byte_sequence error at the first malformed input, so a caller
 * gets the whole text or none of it; the lenient one puts U+FFFD for each unpaired surrogate and
 * has no error to report. The loops have no step of their own: the decoding helpers move the index
 * past what they consumed.
 */
#include "tessel/sys/utf.h"

namespace Tessel::Sys {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::error_code Invalid() { return std::make_error_code(std::errc::illegal_byte_sequence); }

bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Decodes the code point at `i` and moves past it; false on malformed,
// overlong or surrogate input.
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t extra;
  // The smallest code point that needs a sequence of this length. The bytes C0 80 decode to 0,
  // which is below 0x80, so this overlong form of NUL is refused at the end.
  char32_t least;
  if (lead < 0x80) {
    point = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, least = 0x80, point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, least = 0x800, point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, least = 0x10000, point = lead & 0x07;
  } else {
    return false;
  }
  // The last continuation byte is at i + extra, so a sequence cut off by the end of the text is
  // refused before that byte is read. On failure i stays at the lead byte.
  if (i + extra >= text.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return false;
    point = (point << 6) | (next & 0x3F);
  }
  if (point < least || point > 0x10FFFF || IsSurrogate(point)) return false;
  i += extra + 1;
  return true;
}

void EncodeUtf8(char32_t point, std::string& out) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// The code point at `i`, moving past it; an unpaired surrogate gives itself.
char32_t NextUtf16(std::u16string_view text, size_t& i) {
  const char32_t unit = text[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size()) {
    const char32_t low = text[i];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      // Each half carries ten bits: D83D DCC1 gives 0x10000 + (0x3D << 10) + 0xC1 = 0x1F4C1.
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return unit;
}

}  // namespace

std::error_code Utf8ToUtf16(std::string_view utf8, std::u16string& utf16) {
  utf16.clear();
  // Enough for any input: one to three bytes become one unit, four become two.
  utf16.reserve(utf8.size());
  char32_t point;
  for (size_t i = 0; i < utf8.size();) {
    if (!DecodeUtf8(utf8, i, point)) {
      utf16.clear();
      return Invalid();
    }
    if (point < 0x10000) {
      utf16 += static_cast<char16_t>(point);
    } else {
      // The reverse of NextUtf16: 0x1F4C1 leaves 0xF4C1, whose upper bits 0x3D and lower ten bits
      // 0xC1 make D83D DCC1.
      point -= 0x10000;
      utf16 += static_cast<char16_t>(0xD800 + (point >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    }
  }
  return {};
}

std::error_code Utf16ToUtf8(std::u16string_view utf16, std::string& utf8) {
  utf8.clear();
  utf8.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    const char32_t point = NextUtf16(utf16, i);
    // NextUtf16 has already joined the proper pairs, so a surrogate here stands alone and has no
    // UTF-8 form.
    if (IsSurrogate(point)) {
      utf8.clear();
      return Invalid();
    }
    EncodeUtf8(point, utf8);
  }
  return {};
}

std::string Utf16ToUtf8Lenient(std::u16string_view utf16) {
  std::string utf8;
  utf8.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size();) {
    const char32_t point = NextUtf16(utf16, i);
    EncodeUtf8(IsSurrogate(point) ? kReplacement : point, utf8);
  }
  return utf8;
}

bool IsValidUtf8(std::string_view text) {
  char32_t point;
  for (size_t i = 0; i < text.size();) {
    if (!DecodeUtf8(text, i, point)) return false;
  }
  return true;
}

}  // namespace Tessel::Sys
