// Named tasks of a timer. Times are signed 64-bit counts on the task's own
// clock: nanoseconds of the monotonic clock for relative tasks, 100 ns ticks
// of the wall clock since 1970-01-01 UTC for absolute ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Tessel {

class TimerTask {
 public:
  TimerTask(std::string name, std::function<void()> callback, bool once, bool fixedRate);
  virtual ~TimerTask();
  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;

  virtual int64_t Deadline() const = 0;
  // Computes, stores and returns the deadline after a firing.
  virtual int64_t NextDeadline() = 0;
  virtual int64_t Now() const = 0;

  bool Once() const { return once_; }
  bool FixedRate() const { return fixedRate_; }
  bool Active() const { return active_; }
  void Deactivate() { active_ = false; }
  const std::string& Name() const { return name_; }
  // Callback runs that returned normally.
  int32_t RunCount() const { return runCount_; }

  // Calls the callback, if any. An exception is logged and swallowed: one
  // failing task must not take the timer's other tasks down with it.
  void Run();

 private:
  const bool once_;
  const bool fixedRate_;
  std::atomic<bool> active_{true};
  const std::string name_;
  const std::function<void()> callback_;
  std::atomic<int32_t> runCount_{0};
};

class RelativeTimerTask : public TimerTask {
 public:
  RelativeTimerTask(std::string name, std::function<void()> callback, int64_t intervalNs, bool once,
                    bool fixedRate);

  int64_t Deadline() const override { return deadline_; }
  // Fixed rate: the later of the old deadline and now, plus the interval, so
  // missed periods are skipped rather than caught up. Fixed delay: now plus
  // the interval.
  int64_t NextDeadline() override;
  int64_t Now() const override;

  int64_t Created() const { return created_; }
  int64_t Interval() const { return interval_; }

 private:
  const int64_t created_;
  int64_t deadline_;
  const int64_t interval_;
};

// Fires once at a wall-clock time.
class AbsoluteTimerTask : public TimerTask {
 public:
  AbsoluteTimerTask(std::string name, std::function<void()> callback, int64_t deadline);

  int64_t Deadline() const override { return deadline_; }
  int64_t NextDeadline() override { return deadline_; }
  int64_t Now() const override;

  int64_t Created() const { return created_; }

 private:
  const int64_t created_;
  const int64_t deadline_;
};

// a + b, held at the int64_t limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace Tessel
