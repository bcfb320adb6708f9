// Text conversions on Linux: UTF-16 by hand, the locale's code set through
// iconv.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

#include "tessel/foundation/string/string_util.h"

namespace Tessel {

namespace {

// Decodes one code point; false on malformed, overlong or surrogate input.
bool DecodeUtf8(const std::string& s, size_t& i, char32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  size_t extra;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, cp = lead & 0x07;
  } else {
    return false;
  }
  if (i + extra >= s.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(const std::string& text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    if (!DecodeUtf8(text, i, cp)) return false;
  }
  return true;
}

// The code set of the user's locale (LANG/LC_*), read without touching the
// process's global locale. The unset "C" locale counts as UTF-8: the system's
// own texts and file names are UTF-8 there too.
const std::string& LocaleCodeset() {
  static const std::string codeset = [] {
    std::string name = "UTF-8";
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      const char* cs = nl_langinfo_l(CODESET, loc);
      if (cs && *cs && std::strcmp(cs, "ANSI_X3.4-1968") != 0) name = cs;
      freelocale(loc);
    }
    return name;
  }();
  return codeset;
}

bool IsUtf8Codeset(const std::string& codeset) {
  std::string cs = codeset;
  ToLower(cs);
  return cs == "utf-8" || cs == "utf8";
}

std::string Iconv(const std::string& text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  std::string in = text;
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char buffer[1024];
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, sizeof(buffer) - outLeft);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;
      break;
    }
  }
  if (ok) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) ok = false;
    out.append(buffer, sizeof(buffer) - outLeft);
  }
  iconv_close(cd);
  return ok ? out : std::string();
}

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    if (!DecodeUtf8(text, i, cp)) return std::u16string();
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size()) return std::string();
      char32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::string();
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::string();
    }
    EncodeUtf8(unit, out);
  }
  return out;
}

std::string AnsiToUtf8(const std::string& text) {
  const std::string& codeset = LocaleCodeset();
  if (IsUtf8Codeset(codeset)) return IsValidUtf8(text) ? text : std::string();
  return Iconv(text, "UTF-8", codeset.c_str());
}

std::string Utf8ToAnsi(const std::string& text) {
  if (!IsValidUtf8(text)) return std::string();
  const std::string& codeset = LocaleCodeset();
  if (IsUtf8Codeset(codeset)) return text;
  return Iconv(text, codeset.c_str(), "UTF-8");
}

}  // namespace Tessel
