// printf-like formatting over type-tagged arguments.
//
//   %[flags][width][.precision][modifier]conversion, or %[index]... to pick an
//   argument by position. A conversion whose argument holds another type, or
//   whose width or precision exceeds 1024, prints "[ERRFMT]"; an index beyond
//   the arguments raises InvalidArgumentException.
//
// Threading: any thread.
#pragma once

#include <string>
#include <vector>

#include "tessel/foundation/string/any.h"

namespace Tessel {

// Appends the formatted text to `result`.
void Format(std::string& result, const std::string& format, const std::vector<Any>& values);

template <typename... Args>
std::string FormatString(const std::string& format, Args&&... args) {
  std::string result;
  Format(result, format, std::vector<Any>{Any(std::forward<Args>(args))...});
  return result;
}

}  // namespace Tessel
