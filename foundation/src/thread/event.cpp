#include "tessel/foundation/thread/event.h"

namespace Tessel {
namespace {

// Longer waits are treated as waits without a time limit: the steady clock's
// time points cannot hold them.
constexpr int64_t kUnboundedMilliseconds = int64_t{100} * 365 * 24 * 3600 * 1000;
constexpr std::chrono::nanoseconds kUnbounded = std::chrono::milliseconds(kUnboundedMilliseconds);

}  // namespace

// Waiters are woken while the mutex is held, so an Event on a waiter's stack
// may be destroyed as soon as its wait returns.
void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  changed_.notify_one();
}

void Event::SetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  broadcast_ = true;
  changed_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
  broadcast_ = false;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return signalled_ || broadcast_; });
  signalled_ = false;
}

bool Event::WaitForMilliseconds(int64_t milliseconds) {
  if (milliseconds >= kUnboundedMilliseconds) {
    Wait();
    return true;
  }
  return WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

bool Event::WaitForUnrounded(std::chrono::nanoseconds duration) {
  if (duration >= kUnbounded) {
    Wait();
    return true;
  }
  if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
  return WaitUntil(std::chrono::steady_clock::now() + duration);
}

// A time-out is reported only once the steady clock has reached `deadline`.
bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool set = changed_.wait_until(lock, deadline, [this] { return signalled_ || broadcast_; });
  signalled_ = false;
  return set;
}

}  // namespace Tessel
