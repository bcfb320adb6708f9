#include "line_formatter.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = spdlog::log_clock;
using tessel_log_sink::LineFormatter;

struct Line {
  Clock::time_point time;
  const char* file;
  int line;
  std::string function;
  spdlog::level::level_enum level;
  size_t thread;
  std::string text;
};

// The line as spdlog's pattern formatter writes it, with the function in the
// source location.
std::string Reference(spdlog::pattern_formatter& formatter, const Line& l) {
  spdlog::details::log_msg msg(l.time, spdlog::source_loc{l.file, l.line, l.function.c_str()},
                               "unused", l.level, l.text);
  msg.thread_id = l.thread;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// The line as LineFormatter writes it, with the function as a view that is
// not terminated where the name ends.
std::string Ours(LineFormatter& formatter, const Line& l) {
  const std::string signature = l.function + "(int) const";
  spdlog::details::log_msg msg(l.time, spdlog::source_loc{l.file, l.line, nullptr},
                               spdlog::string_view_t(signature.data(), l.function.size()), l.level,
                               l.text);
  msg.thread_id = l.thread;
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// One formatter each for the whole sequence, so that the cached second is
// exercised: lines within one second, across seconds, and back in time.
TEST(LineFormatter, WritesWhatTheLinePatternWrites) {
  const Clock::time_point t0 = Clock::now();
  using std::chrono::milliseconds;
  const std::vector<Line> lines = {
      {t0, "src/x.cpp", 7, "Tessel::X::Y", spdlog::level::info, 1234, "info line"},
      {t0 + milliseconds(1), "a/b/source.cpp", 12, "Tessel::Demo::Run", spdlog::level::warn, 99,
       "hello 42 true"},
      {t0 + milliseconds(999), "x.cpp", 123456, "F", spdlog::level::err, 7, ""},
      {t0 + milliseconds(1000), "noslash.cpp", 1, "Update::Check", spdlog::level::info, 1,
       "next second"},
      {t0 + milliseconds(61001), "dir/", 5, "Ends::With::Slash", spdlog::level::info, 2, "x"},
      // Line 0 is no source location: no file, line or function.
      {t0 + milliseconds(61002), "lib/update.cpp", 0, "Update::Check", spdlog::level::warn, 3,
       "without a line"},
      {t0 - milliseconds(3600000), "", 9, "", spdlog::level::info, 4, "an hour back, no names"},
      {t0, "src/x.cpp", 8, "Tessel::X::Y", spdlog::level::err, 5, "text with [brackets] and 100%"},
  };
  spdlog::pattern_formatter reference(tessel_log_sink::kLinePattern);
  LineFormatter ours;
  for (const Line& line : lines) {
    EXPECT_EQ(Ours(ours, line), Reference(reference, line)) << line.text;
  }
  auto copy = ours.clone();
  EXPECT_EQ(Ours(static_cast<LineFormatter&>(*copy), lines[0]), Reference(reference, lines[0]));
}

}  // namespace
