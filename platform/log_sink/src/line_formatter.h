// The one line format of the log, written directly: spdlog's generic pattern
// formatter spends a virtual call, a padding check and several small appends
// on every field of every line.
//
// Threading: a formatter belongs to the sink that holds it, which formats
// under its own lock.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>

namespace tessel_log_sink {

// The line in spdlog's pattern syntax, with the function from the source
// location. LineFormatter writes exactly what a pattern formatter of it
// writes.
constexpr const char* kLinePattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] [%!] %v";

// Takes the function name from the message's logger-name field, which holds
// a view: the name is a slice of the compiler's signature, and the source
// location would want a terminated copy of it. Like spdlog's formatters, one
// per sink, used by one thread at a time.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // "[YYYY-mm-dd HH:MM:SS." of the second last formatted, in local time.
  spdlog::memory_buf_t prefix_;
  std::chrono::seconds second_{0};
};

}  // namespace tessel_log_sink
