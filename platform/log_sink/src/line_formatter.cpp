/*
 * Builds each log line by appending its fields straight into the destination buffer. The date and
 * time down to the second come from a prefix kept between calls and rebuilt when the second
 * changes; the remaining fields are written afresh for each message. Calls on one formatter must
 * not overlap, since they share that prefix.
 */
#include "line_formatter.h"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>

namespace tessel_log_sink {
namespace {

namespace fmt_helper = spdlog::details::fmt_helper;
namespace os = spdlog::details::os;

void Append(spdlog::string_view_t text, spdlog::memory_buf_t& dest) {
  fmt_helper::append_string_view(text, dest);
}

// The file name after the last folder separator, as spdlog's %s shows it.
const char* Basename(const char* path) {
  const std::reverse_iterator<const char*> begin(path + std::strlen(path));
  const std::reverse_iterator<const char*> end(path);
  // The search runs backwards, so the first hit is the last separator, and its base() points just
  // past it: "src/a.cpp" gives "a.cpp". The - 1 leaves out the array's terminating null.
  const auto it =
      std::find_first_of(begin, end, std::begin(os::folder_seps), std::end(os::folder_seps) - 1);
  return it != end ? it.base() : path;
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
  // The size check forces the first build, as a message from second 0 would otherwise match the
  // initial second_.
  if (prefix_.size() == 0 || second != second_) {
    const std::tm tm = os::localtime(spdlog::log_clock::to_time_t(msg.time));
    prefix_.clear();
    Append("[", prefix_);
    // tm counts years from 1900 and months from 0, so 124 and 0 give "2024-01".
    fmt_helper::append_int(tm.tm_year + 1900, prefix_);
    Append("-", prefix_);
    fmt_helper::pad2(tm.tm_mon + 1, prefix_);
    Append("-", prefix_);
    fmt_helper::pad2(tm.tm_mday, prefix_);
    Append(" ", prefix_);
    fmt_helper::pad2(tm.tm_hour, prefix_);
    Append(":", prefix_);
    fmt_helper::pad2(tm.tm_min, prefix_);
    Append(":", prefix_);
    fmt_helper::pad2(tm.tm_sec, prefix_);
    Append(".", prefix_);
    second_ = second;
  }
  dest.append(prefix_.data(), prefix_.data() + prefix_.size());
  const auto millis = fmt_helper::time_fraction<std::chrono::milliseconds>(msg.time);
  fmt_helper::pad3(static_cast<uint32_t>(millis.count()), dest);
  Append("] [", dest);
  Append(spdlog::level::to_string_view(msg.level), dest);
  Append("] [", dest);
  fmt_helper::append_int(msg.thread_id, dest);
  Append("] [", dest);
  // Without a line there is no source location: no file, line or function.
  const bool located = !msg.source.empty();
  if (located) {
    Append(Basename(msg.source.filename), dest);
    Append(":", dest);
    fmt_helper::append_int(msg.source.line, dest);
  } else {
    Append(":", dest);
  }
  Append("] [", dest);
  if (located) Append(msg.logger_name, dest);
  Append("] ", dest);
  Append(msg.payload, dest);
  Append(os::default_eol, dest);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  // The copy starts with an empty prefix and builds its own on first use.
  return std::make_unique<LineFormatter>();
}

}  // namespace tessel_log_sink
