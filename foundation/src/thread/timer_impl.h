// The engine behind RelativeTimer and AbsoluteTimer: one thread per timer
// runs the tasks in deadline order, starting on Add and ending after an idle
// period or on Stop. The thread shares ownership of the engine, so a thread
// that ends by detaching itself never outlives what it touches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tessel/foundation/thread/event.h"
#include "tessel/sys/mutex.h"
#include "thread/timer_task.h"

namespace Tessel {

class TimerImpl : public std::enable_shared_from_this<TimerImpl> {
 public:
  virtual ~TimerImpl();
  TimerImpl(const TimerImpl&) = delete;
  TimerImpl& operator=(const TimerImpl&) = delete;

  // Starts the thread when it is not running. From a callback the task only
  // joins the maps: the thread is already there, or is being stopped.
  void Add(std::shared_ptr<TimerTask> task);
  // Removes every task of that name; one whose callback runs does not fire
  // again.
  void Remove(const std::string& name);
  // Prefix of the name of threads started afterwards.
  void SetName(const std::string& name);
  // Joins the thread; the tasks stay and fire again after the next Add.
  // From a callback the thread ends once the callback returns.
  void Stop();

 protected:
  // Create subclasses through std::make_shared: the thread keeps them alive.
  explicit TimerImpl(std::chrono::milliseconds idleTime);

  // Waits towards `deadline` (`now` read on the task's clock), no further:
  // returns when woken, at the deadline or after an intermediate wait. The
  // loop reads the task's clock again before it fires anything.
  virtual void WaitUntil(int64_t now, int64_t deadline) = 0;
  virtual void Loop(const std::string& threadName);

  Event& Wakeup() { return wakeup_; }

 private:
  using TaskPtr = std::shared_ptr<TimerTask>;

  void Fire(const TaskPtr& task);
  // Deactivates the task and drops its own entries from both maps.
  void Unlink(const TaskPtr& task);
  // Moves the task to its next deadline, unless it was removed meanwhile.
  void Reschedule(const TaskPtr& task);
  bool TryRetire();

  std::atomic<bool> running_{false};
  // Starting, stopping and retiring the thread; taken before tasksLock_.
  Mutex startLock_;
  Mutex tasksLock_;
  std::multimap<std::string, TaskPtr> byName_ TESSEL_GUARDED_BY(tasksLock_);
  // Equal deadlines keep insertion order: multimap inserts at the end of
  // an equal range.
  std::multimap<int64_t, TaskPtr> byDeadline_ TESSEL_GUARDED_BY(tasksLock_);
  Event wakeup_;
  std::thread thread_ TESSEL_GUARDED_BY(startLock_);
  std::string name_ TESSEL_GUARDED_BY(startLock_);
  const std::chrono::milliseconds idleTime_;
};

class RelativeTimerImpl : public TimerImpl {
 public:
  explicit RelativeTimerImpl(std::chrono::milliseconds idleTime) : TimerImpl(idleTime) {}

 protected:
  void WaitUntil(int64_t now, int64_t deadline) override;
};

// Waits a tenth of the remaining time while a second or more remains, then
// re-reads the wall clock, so a changed system time is honoured.
class AbsoluteTimerImpl : public TimerImpl {
 public:
  explicit AbsoluteTimerImpl(std::chrono::milliseconds idleTime) : TimerImpl(idleTime) {}

 protected:
  void WaitUntil(int64_t now, int64_t deadline) override;
};

}  // namespace Tessel
