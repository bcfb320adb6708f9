// Timers that run named tasks on one thread of their own. The thread starts
// with the first task, ends after an idle period without tasks or on Stop,
// and starts again on the next Add. Callbacks run one at a time; one that
// throws is logged and the timer carries on.
//
// Threading: every member function from any thread; Add, Remove and Stop
// also from a callback. No lock is held while a callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace Tessel {

class RelativeTimerImpl;
class AbsoluteTimerImpl;

// Tasks due after an interval on the monotonic clock, once or repeating.
class RelativeTimer {
 public:
  explicit RelativeTimer(std::chrono::milliseconds idleTime = std::chrono::minutes(1));
  // Stops the timer.
  ~RelativeTimer();
  RelativeTimer(const RelativeTimer&) = delete;
  RelativeTimer& operator=(const RelativeTimer&) = delete;

  // A repeating task with `fixedRate` keeps its period from deadline to
  // deadline (skipping missed ones); without it, the next run is `intervalNs`
  // after the callback returned. Names need not be unique.
  void Add(const std::string& name, std::function<void()> callback, int64_t intervalNs, bool once,
           bool fixedRate);
  // Removes every task of that name; a running one does not fire again.
  void Remove(const std::string& name);
  // The thread is named `name`-Timer from its next start on.
  void SetName(const std::string& name);
  // Joins the thread (waiting for a running callback); the tasks stay and fire
  // again after the next Add. Called from a callback, the thread ends after it.
  void Stop();

 private:
  std::shared_ptr<RelativeTimerImpl> impl_;
};

// Tasks that fire once at a local calendar time; the wall clock is re-read
// while waiting, so changes of the system time are honoured.
class AbsoluteTimer {
 public:
  explicit AbsoluteTimer(std::chrono::milliseconds idleTime = std::chrono::minutes(1));
  ~AbsoluteTimer();
  AbsoluteTimer(const AbsoluteTimer&) = delete;
  AbsoluteTimer& operator=(const AbsoluteTimer&) = delete;

  // `time` is local time; out-of-range fields are normalised (month 12 is
  // January of the next year). False, and nothing added, when it cannot be
  // converted.
  bool Add(const std::string& name, std::function<void()> callback, const std::tm& time);
  void Remove(const std::string& name);
  void SetName(const std::string& name);
  void Stop();

 private:
  std::shared_ptr<AbsoluteTimerImpl> impl_;
};

}  // namespace Tessel
