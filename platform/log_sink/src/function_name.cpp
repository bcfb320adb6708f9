#include <string_view>

#include "tessel/platform/log_sink.h"

namespace tessel_log_sink {

// The qualified name is the part of the signature before the parameter list,
// after the return type: the last blank outside template brackets separates
// the two. "operator()" and friends keep their own parentheses.
std::string_view QualifiedFunctionName(std::string_view sig) {
  int depth = 0;
  size_t start = 0;
  size_t end = sig.size();
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      if (sig.substr(0, i).size() >= 8 && sig.substr(i - 8, 8) == "operator") {
        if (sig.substr(i, 2) == "()") ++i;
        continue;
      }
      end = i;
      break;
    }
  }
  if (start > end) start = end;
  return sig.substr(start, end - start);
}

}  // namespace tessel_log_sink
