/*
 * Reads a whole file, turning each CR LF into LF and keeping a lone CR. When reading fails, `text`
 * is left as it was.
 */
#include "tessel/foundation/text_file.h"

#include "impl/whole_file.h"

namespace Tessel {

bool ReadTextFile(const std::string& path, std::string& text, std::error_code& error) {
  std::string raw;
  if (!Impl::ReadWholeFile(path, raw, error)) return false;
  text.clear();
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return true;
}

}  // namespace Tessel
