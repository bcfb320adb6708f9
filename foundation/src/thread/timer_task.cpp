/*
 * Implements the clocks, deadlines and guarded callback runs behind a timer's tasks. The timer's
 * loop compares Now with the deadline, calls Run when it is due and asks NextDeadline for the
 * following one.
 */
#include "thread/timer_task.h"

#include <chrono>
#include <exception>
#include <limits>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"

namespace Tessel {

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two numbers overflow only when their signs agree, so the sign of b gives the direction: the
  // maximum plus 1 stays the maximum.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

TimerTask::TimerTask(std::string name, std::function<void()> callback, bool once, bool fixedRate)
    : once_(once), fixedRate_(fixedRate), name_(std::move(name)), callback_(std::move(callback)) {}

TimerTask::~TimerTask() = default;

void TimerTask::Run() {
  if (!callback_) return;
  try {
    callback_();
    ++runCount_;
  } catch (...) {
    TESSEL_LOG(3) << "timer task " << name_ << " threw: " << CurrentExceptionText();
  }
}

// deadline_ builds on created_, so created_ must stay declared before it; the parameter is used
// because interval_ is initialised last.
RelativeTimerTask::RelativeTimerTask(std::string name, std::function<void()> callback,
                                     int64_t intervalNs, bool once, bool fixedRate)
    : TimerTask(std::move(name), std::move(callback), once, fixedRate),
      created_(RelativeTimerTask::Now()),
      deadline_(SaturatingAdd(created_, intervalNs)),
      interval_(intervalNs) {}

int64_t RelativeTimerTask::NextDeadline() {
  int64_t now = Now();
  // With interval 100 and old deadline 1000, a fixed-rate call at 1000 gives 1100 and one at 1040
  // gives 1140.
  int64_t from = FixedRate() && deadline_ >= now ? deadline_ : now;
  deadline_ = SaturatingAdd(from, interval_);
  return deadline_;
}

int64_t RelativeTimerTask::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passed to the base as a one-shot task, so the timer unlinks it before running it.
AbsoluteTimerTask::AbsoluteTimerTask(std::string name, std::function<void()> callback,
                                     int64_t deadline)
    : TimerTask(std::move(name), std::move(callback), true, false),
      created_(AbsoluteTimerTask::Now()),
      deadline_(deadline) {}

int64_t AbsoluteTimerTask::Now() const {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace Tessel
