// The ANSI conversions on Linux: the locale's code set through iconv. Only
// what differs from the Windows half lives here.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

#include "tessel/foundation/string/string_util.h"
#include "tessel/sys/utf.h"

namespace Tessel {

namespace {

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

std::string AnsiToUtf8(const std::string& text) {
  const std::string& codeset = LocaleCodeset();
  if (IsUtf8Codeset(codeset)) return Sys::IsValidUtf8(text) ? text : std::string();
  return Iconv(text, "UTF-8", codeset.c_str());
}

std::string Utf8ToAnsi(const std::string& text) {
  if (!Sys::IsValidUtf8(text)) return std::string();
  const std::string& codeset = LocaleCodeset();
  if (IsUtf8Codeset(codeset)) return text;
  return Iconv(text, codeset.c_str(), "UTF-8");
}

}  // namespace Tessel
