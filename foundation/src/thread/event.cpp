#include "tessel/foundation/thread/event.h"

#include <algorithm>
#include <thread>

#include "thread/cpu_relax.h"

namespace Tessel {
namespace {

// Longer waits are treated as waits without a time limit: the steady clock's
// time points cannot hold them.
constexpr int64_t kUnboundedMilliseconds = int64_t{100} * 365 * 24 * 3600 * 1000;
constexpr std::chrono::nanoseconds kUnbounded = std::chrono::milliseconds(kUnboundedMilliseconds);

// Spinning threads beyond the processors' count would only take time from
// the threads they wait for.
std::atomic<unsigned> spinners{0};

unsigned MaxSpinners() {
  static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return processors;
}

// A place among the spinners, if one is free.
class SpinTicket {
 public:
  SpinTicket() {
    unsigned n = spinners.load(std::memory_order_relaxed);
    while (n < MaxSpinners()) {
      if (spinners.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        held_ = true;
        return;
      }
    }
  }
  ~SpinTicket() {
    if (held_) spinners.fetch_sub(1, std::memory_order_relaxed);
  }
  SpinTicket(const SpinTicket&) = delete;
  SpinTicket& operator=(const SpinTicket&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace

// Waiters are woken while the mutex is held, so an Event on a waiter's stack
// may be destroyed as soon as its wait returns.
void Event::Set() {
  MutexLock lock(mutex_);
  signalled_ = true;
  ready_.store(true, std::memory_order_release);
  changed_.NotifyOne();
}

void Event::SetAll() {
  MutexLock lock(mutex_);
  broadcast_ = true;
  ready_.store(true, std::memory_order_release);
  changed_.NotifyAll();
}

void Event::Reset() {
  MutexLock lock(mutex_);
  signalled_ = false;
  broadcast_ = false;
  ready_.store(false, std::memory_order_relaxed);
}

void Event::Wait() {
  MutexLock lock(mutex_);
  changed_.Wait(lock, [this]() TESSEL_REQUIRES(mutex_) { return signalled_ || broadcast_; });
  signalled_ = false;
  ready_.store(broadcast_, std::memory_order_relaxed);
}

void Event::Wait(std::chrono::nanoseconds spin) {
  Spin(spin);
  Wait();
}

void Event::Spin(std::chrono::nanoseconds spin) const {
  if (spin.count() <= 0) return;
  SpinTicket ticket;
  if (!ticket) return;
  const auto end = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    if (ready_.load(std::memory_order_acquire)) return;
    CpuRelax();
    // Now and then the clock, and a turn for whoever shares the processor:
    // it may be the thread that is to set the flag.
    if (i % 16 == 0) {
      if (std::chrono::steady_clock::now() >= end) return;
      std::this_thread::yield();
    }
  }
}

bool Event::WaitForMilliseconds(int64_t milliseconds, std::chrono::nanoseconds spin) {
  if (milliseconds >= kUnboundedMilliseconds) {
    Wait(spin);
    return true;
  }
  const auto duration = std::chrono::milliseconds(milliseconds);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  Spin(std::min<std::chrono::nanoseconds>(spin, duration));
  return WaitUntil(deadline);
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
  MutexLock lock(mutex_);
  const bool set = changed_.WaitUntil(
      lock, deadline, [this]() TESSEL_REQUIRES(mutex_) { return signalled_ || broadcast_; });
  signalled_ = false;
  ready_.store(broadcast_, std::memory_order_relaxed);
  return set;
}

}  // namespace Tessel
