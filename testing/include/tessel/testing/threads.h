// Helpers for tests that run real threads: bounded waits on conditions and
// thread names as the system reports them.
//
// Threading: any thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "tessel/sys/mutex.h"

namespace Tessel::Testing {

// Generous: the machine may be loaded, and a passing test never waits it out.
constexpr std::chrono::seconds kBound{20};

// Polls `condition` until it holds or `bound` has passed; its last value.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Thread names as Linux shows them (at most 15 bytes; Windows' longer
// names are cut the same way, so that tests read alike).
std::string CurrentThreadName();

// Live threads of this process named exactly `name` (at most 15 bytes).
int ThreadsNamed(const std::string& name);

// A door that tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    MutexLock lock(mutex_);
    open_ = true;
    opened_.NotifyAll();
  }
  // False when the bound passed with the gate still shut.
  bool Pass(std::chrono::milliseconds bound = kBound) {
    MutexLock lock(mutex_);
    return opened_.WaitFor(lock, bound, [this]() TESSEL_REQUIRES(mutex_) { return open_; });
  }

 private:
  Mutex mutex_;
  CondVar opened_;
  bool open_ TESSEL_GUARDED_BY(mutex_) = false;
};

}  // namespace Tessel::Testing
