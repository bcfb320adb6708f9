// Helpers for tests that run real threads: bounded waits on conditions and
// thread names as the system reports them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // False when the bound passed with the gate still shut.
  bool Pass(std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace Tessel::Testing
