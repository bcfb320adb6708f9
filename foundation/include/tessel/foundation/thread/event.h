// A signal object for worker threads: Set wakes one waiter and is consumed by
// that wait; SetAll wakes every waiter and stays set until Reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Tessel {

// Whole milliseconds of `duration`, rounded down; negative gives 0.
template <class Rep, class Period>
int64_t WholeMilliseconds(std::chrono::duration<Rep, Period> duration) {
  auto ms = std::chrono::duration_cast<std::chrono::duration<int64_t, std::milli>>(duration);
  return ms.count() < 0 ? 0 : ms.count();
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
  // Like Wait for at most `duration` (whole milliseconds, rounded down).
  // True when a flag was set, false on time-out; a Set is consumed either way.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration) {
    return WaitForMilliseconds(WholeMilliseconds(duration));
  }

 private:
  bool WaitForMilliseconds(int64_t milliseconds);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
  bool broadcast_ = false;
};

}  // namespace Tessel
