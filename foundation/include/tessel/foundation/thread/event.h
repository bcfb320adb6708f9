// A signal object for worker threads: Set wakes one waiter and is consumed by
// that wait; SetAll wakes every waiter and stays set until Reset.
//
// Threading: every member function from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "tessel/sys/mutex.h"

namespace Tessel {

// Whole milliseconds of `duration`, rounded down; negative gives 0, and a
// duration too long for the count gives the largest count.
template <class Rep, class Period>
int64_t WholeMilliseconds(std::chrono::duration<Rep, Period> duration) {
  using Milliseconds = std::chrono::duration<int64_t, std::milli>;
  // Compared in floating point, which cannot overflow on the way.
  const double ms = std::chrono::duration<double, std::milli>(duration).count();
  if (ms >= static_cast<double>(Milliseconds::max().count())) return Milliseconds::max().count();
  if (ms <= 0) return 0;
  return std::chrono::duration_cast<Milliseconds>(duration).count();
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void SetAll();
  void Reset();

  // Blocks until a flag is set; consumes a Set.
  void Wait();
  // Like Wait, but first watches for a flag for up to `spin` without going
  // to sleep. For hand-offs on a hot path, where the other side answers
  // within microseconds: waking a sleeping thread costs tens of them (far
  // more on a virtual machine whose idle processors halt). No more threads
  // of the process spin at once than the machine has processors; the
  // others go straight to sleep.
  void Wait(std::chrono::nanoseconds spin);
  // Like Wait for at most `duration` (whole milliseconds, rounded down).
  // True when a flag was set, false on time-out; a Set is consumed either way.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration) {
    return WaitForMilliseconds(WholeMilliseconds(duration));
  }
  // Like WaitFor, but the time-out is not rounded: it comes no sooner than
  // `duration` after the call. For waits towards a deadline that must not be
  // run early.
  bool WaitForUnrounded(std::chrono::nanoseconds duration);
  // WaitFor with the spin of Wait (spin) first; the spin counts towards
  // `duration`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration, std::chrono::nanoseconds spin) {
    return WaitForMilliseconds(WholeMilliseconds(duration), spin);
  }

 private:
  // Returns once a flag is seen, `spin` ran out, or no spinning is allowed
  // now. Consumes nothing.
  void Spin(std::chrono::nanoseconds spin) const;
  bool WaitForMilliseconds(int64_t milliseconds,
                           std::chrono::nanoseconds spin = std::chrono::nanoseconds(0));
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  Mutex mutex_;
  CondVar changed_;
  bool signalled_ TESSEL_GUARDED_BY(mutex_) = false;
  bool broadcast_ TESSEL_GUARDED_BY(mutex_) = false;
  // Whether a flag is set, for spinning waiters to read without the mutex;
  // changed only under it.
  std::atomic<bool> ready_{false};
};

}  // namespace Tessel
