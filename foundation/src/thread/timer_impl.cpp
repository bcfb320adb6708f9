#include "thread/timer_impl.h"

#include <vector>

#include "tessel/foundation/thread/thread_name.h"

namespace Tessel {
namespace {

// The timer whose thread is the current one, and whether a callback on it
// has stopped that timer.
struct CurrentTimer {
  const TimerImpl* timer = nullptr;
  bool stopped = false;
};
thread_local CurrentTimer t_current;

template <class Map, class Key, class Value>
typename Map::iterator FindEntry(Map& map, const Key& key, const Value& value) {
  auto range = map.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == value) return it;
  }
  return map.end();
}

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

}  // namespace

TimerImpl::TimerImpl(std::chrono::milliseconds idleTime) : idleTime_(idleTime) {}

TimerImpl::~TimerImpl() {
  // Still joinable only when the last owner was a thread stopped from its
  // own callback, which is the thread running this.
  if (thread_.joinable()) thread_.detach();
}

void TimerImpl::Add(std::shared_ptr<TimerTask> task) {
  {
    MutexLock lock(tasksLock_);
    byDeadline_.emplace(task->Deadline(), task);
    byName_.emplace(task->Name(), task);
  }
  // A waiting thread re-examines the earliest deadline.
  wakeup_.Set();
  // On the timer's own thread startLock_ may be held by a Stop joining it.
  if (t_current.timer == this) return;
  MutexLock lock(startLock_);
  if (running_) return;
  // A thread stopped from its own callback: callbacks run one at a time, so
  // it must be gone first.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  wakeup_.Reset();
  std::string threadName = name_.empty() ? "Timer" : name_ + "-Timer";
  try {
    thread_ = std::thread([self = shared_from_this(), threadName] { self->Loop(threadName); });
  } catch (...) {
    running_ = false;
    throw;
  }
}

void TimerImpl::Remove(const std::string& name) {
  // Destroyed after the lock is released: callbacks' captures may do
  // anything when destroyed.
  std::vector<TaskPtr> removed;
  MutexLock lock(tasksLock_);
  auto range = byName_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    const TaskPtr& task = it->second;
    task->Deactivate();
    auto entry = FindEntry(byDeadline_, task->Deadline(), task);
    if (entry != byDeadline_.end()) byDeadline_.erase(entry);
    removed.push_back(task);
  }
  byName_.erase(range.first, range.second);
}

void TimerImpl::SetName(const std::string& name) {
  MutexLock lock(startLock_);
  name_ = name;
}

void TimerImpl::Stop() {
  if (t_current.timer == this) {
    // A Stop on another thread that is joining this one has cleared
    // running_ already; leave the rest to it.
    while (!startLock_.TryLock()) {
      if (!running_) return;
      std::this_thread::yield();
    }
    MutexLock lock(startLock_, std::adopt_lock);
    // The thread ends once the callback returns; whoever starts the next
    // thread, or stops the timer, joins it.
    running_ = false;
    t_current.stopped = true;
    return;
  }
  MutexLock lock(startLock_);
  running_ = false;
  if (thread_.joinable()) {
    wakeup_.Set();
    thread_.join();
  }
}

void TimerImpl::Loop(const std::string& threadName) {
  SetThreadName(threadName);
  t_current.timer = this;
  t_current.stopped = false;
  while (running_ && !t_current.stopped) {
    TaskPtr task;
    {
      MutexLock lock(tasksLock_);
      if (!byDeadline_.empty()) task = byDeadline_.begin()->second;
    }
    if (task) {
      // Only this thread changes deadlines, so no lock is needed to read one.
      // A task fires only once its own clock has reached the deadline: a
      // wait runs on another clock, or may be cut short, and must never make
      // a task run early.
      int64_t now = task->Now();
      int64_t deadline = task->Deadline();
      if (now >= deadline) {
        Fire(task);
      } else {
        WaitUntil(now, deadline);
      }
      continue;
    }
    if (wakeup_.WaitFor(idleTime_)) continue;
    if (TryRetire()) return;
  }
}

void TimerImpl::Fire(const TaskPtr& task) {
  if (!task->Active()) return;
  if (task->Once()) {
    Unlink(task);
    task->Run();
  } else if (task->FixedRate()) {
    Reschedule(task);
    task->Run();
  } else {
    task->Run();
    Reschedule(task);
  }
}

void TimerImpl::Unlink(const TaskPtr& task) {
  MutexLock lock(tasksLock_);
  task->Deactivate();
  auto entry = FindEntry(byDeadline_, task->Deadline(), task);
  if (entry != byDeadline_.end()) byDeadline_.erase(entry);
  auto named = FindEntry(byName_, task->Name(), task);
  if (named != byName_.end()) byName_.erase(named);
}

void TimerImpl::Reschedule(const TaskPtr& task) {
  MutexLock lock(tasksLock_);
  auto entry = FindEntry(byDeadline_, task->Deadline(), task);
  // Gone when a callback or another thread removed it.
  if (entry == byDeadline_.end()) return;
  byDeadline_.erase(entry);
  byDeadline_.emplace(task->NextDeadline(), task);
}

// Only tries startLock_: a Stop in progress will join this thread instead.
bool TimerImpl::TryRetire() {
  if (!startLock_.TryLock()) return false;
  MutexLock start(startLock_, std::adopt_lock);
  {
    MutexLock lock(tasksLock_);
    if (!byDeadline_.empty()) return false;
  }
  if (thread_.get_id() != std::this_thread::get_id()) return false;
  // Cleared under startLock_, so an Add that comes next starts a new thread.
  running_ = false;
  thread_.detach();
  return true;
}

void RelativeTimerImpl::WaitUntil(int64_t now, int64_t deadline) {
  Wakeup().WaitForUnrounded(std::chrono::nanoseconds(deadline - now));
}

void AbsoluteTimerImpl::WaitUntil(int64_t now, int64_t deadline) {
  constexpr int64_t kOneSecond = 10000000;
  int64_t remaining = deadline - now;
  if (remaining >= kOneSecond) {
    Wakeup().WaitFor(Ticks(remaining / 10));
  } else {
    Wakeup().WaitForUnrounded(Ticks(remaining));
  }
}

}  // namespace Tessel
