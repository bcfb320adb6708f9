// The engine behind ThreadPool. Worker threads share ownership of it, so a
// worker that retires by detaching itself never outlives what it touches.
//
// Threading: every member function from any thread; tasks run without any
// lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/foundation/thread/event.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

class ThreadPoolImpl : public std::enable_shared_from_this<ThreadPoolImpl> {
 public:
  // Create through std::make_shared: workers keep the pool alive.
  ThreadPoolImpl(uint32_t coreSize, bool grow, uint32_t maxSize,
                 std::chrono::milliseconds idleTime);
  ThreadPoolImpl(const ThreadPoolImpl&) = delete;
  ThreadPoolImpl& operator=(const ThreadPoolImpl&) = delete;

  void SetName(const std::string& name);
  void SetSpin(std::chrono::nanoseconds spin) { spinNs_ = spin.count(); }
  void Post(std::function<void()> task);
  void Stop();
  // Destroys the tasks still queued (outside the lock: their captures may
  // do anything when destroyed).
  void DropQueued();

 private:
  // Held by value: a shared holder per task meant an allocation freed on
  // another thread for every task, which dominated the cost of a post.
  using Task = std::function<void()>;
  enum class Take { kTask, kNone, kBusy };

  void StartWorker(bool core) TESSEL_REQUIRES(queueLock_);
  void Work(bool core, const std::string& threadName);
  Take TakeTask(Task& task);
  bool TryRetire();

  // Taken first by Stop and by a worker retiring, so that neither joins or
  // detaches a thread the other is handling; guards no member of its own.
  Mutex stopLock_;
  Mutex queueLock_;
  std::vector<std::shared_ptr<std::thread>> workers_ TESSEL_GUARDED_BY(queueLock_);
  std::deque<Task> queue_ TESSEL_GUARDED_BY(queueLock_);
  std::atomic<bool> stopping_{false};
  Event wakeup_;
  const uint32_t coreSize_;
  const uint32_t maxSize_;
  const bool grow_;
  std::string name_ TESSEL_GUARDED_BY(queueLock_);
  // More queued tasks than this make Post start another thread.
  static constexpr uint32_t kGrowThreshold = 1;
  const std::chrono::milliseconds idleTime_;
  std::atomic<int64_t> spinNs_{0};
};

}  // namespace Tessel
