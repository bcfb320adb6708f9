#include "tessel/foundation/thread/event.h"

namespace Tessel {
namespace {

// Longer waits are treated as waits without a time limit: the steady clock's
// time points cannot hold them.
constexpr int64_t kUnboundedMilliseconds = int64_t{100} * 365 * 24 * 3600 * 1000;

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
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  bool set = changed_.wait_until(lock, deadline, [this] { return signalled_ || broadcast_; });
  signalled_ = false;
  return set;
}

}  // namespace Tessel
