// The library's own log lines, handed to the callback the host set.
//
//   ORBI_LOG(1) << target << ": downloading " << package;
//
// Threading: a line belongs to the thread that writes it; the callback is
// called from any thread.
#pragma once

#include <sstream>
#include <string_view>

#include "tessel/platform/log_sink.h"

namespace OrbiUpdate3 {

class LogLine {
 public:
  LogLine(const char* file, int line, std::string_view function, int severity)
      : file_(file), line_(line), function_(function), severity_(severity) {}
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return text_; }

 private:
  const char* file_;
  int line_;
  std::string_view function_;
  int severity_;
  std::ostringstream text_;
};

}  // namespace OrbiUpdate3

#define ORBI_LOG(severity)                                                                        \
  ::OrbiUpdate3::LogLine(__FILE__, __LINE__,                                                      \
                         ::tessel_log_sink::QualifiedFunctionName(__PRETTY_FUNCTION__), severity) \
      .stream()
