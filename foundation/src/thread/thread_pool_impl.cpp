#include "thread/thread_pool_impl.h"

#include <algorithm>
#include <exception>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/thread/thread_name.h"
#include "thread/cpu_relax.h"

namespace Tessel {
namespace {

// The pool whose worker is the current thread, if any.
thread_local const ThreadPoolImpl* t_currentPool = nullptr;

void RunTask(const std::string& threadName, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    TESSEL_LOG(3) << "task on " << threadName << " threw: " << CurrentExceptionText();
  }
}

// Workers hold the queue lock for a few instructions at a time; spinning
// that long is far cheaper than sleeping on the lock and being woken.
void LockBriefly(Mutex& mutex) TESSEL_ACQUIRE(mutex) {
  constexpr int kSpins = 100;
  for (int i = 0; i < kSpins; ++i) {
    if (mutex.TryLock()) return;
    CpuRelax();
  }
  mutex.Lock();
}

}  // namespace

ThreadPoolImpl::ThreadPoolImpl(uint32_t coreSize, bool grow, uint32_t maxSize,
                               std::chrono::milliseconds idleTime)
    : coreSize_(coreSize), maxSize_(maxSize), grow_(grow || coreSize == 0), idleTime_(idleTime) {}

void ThreadPoolImpl::SetName(const std::string& name) {
  MutexLock lock(queueLock_);
  name_ = name;
}

void ThreadPoolImpl::Post(std::function<void()> task) {
  LockBriefly(queueLock_);
  MutexLock lock(queueLock_, std::adopt_lock);
  queue_.push_back(std::move(task));
  // Nothing queued after Stop ever runs, so no thread is started for it.
  if (stopping_) return;
  if (!workers_.empty() && (workers_.size() >= maxSize_ || queue_.size() <= kGrowThreshold)) {
    wakeup_.Set();
    return;
  }
  // A new worker finds the task itself.
  if (workers_.size() < coreSize_) {
    StartWorker(true);
  } else if (grow_) {
    StartWorker(false);
  } else {
    wakeup_.Set();
  }
}

void ThreadPoolImpl::StartWorker(bool core) {
  std::string threadName =
      (name_.empty() ? "" : name_ + "-") + "ThreadPool-" + (core ? "core" : "fix");
  // Room first: a started thread whose handle could not be stored would
  // terminate the process.
  workers_.reserve(workers_.size() + 1);
  auto self = shared_from_this();
  workers_.push_back(
      std::make_shared<std::thread>([self, core, threadName] { self->Work(core, threadName); }));
}

void ThreadPoolImpl::Work(bool core, const std::string& threadName) {
  SetThreadName(threadName);
  t_currentPool = this;
  while (!stopping_) {
    Task task;
    switch (TakeTask(task)) {
      case Take::kBusy: std::this_thread::yield(); continue;
      case Take::kTask: RunTask(threadName, task); continue;
      case Take::kNone: break;
    }
    if (wakeup_.WaitFor(idleTime_, std::chrono::nanoseconds(spinNs_.load()))) continue;
    if (!core && TryRetire()) return;
  }
}

// Never blocks on queueLock_: Stop may hold it.
ThreadPoolImpl::Take ThreadPoolImpl::TakeTask(Task& task) {
  if (!queueLock_.TryLock()) return stopping_ ? Take::kNone : Take::kBusy;
  MutexLock lock(queueLock_, std::adopt_lock);
  if (stopping_ || queue_.empty()) return Take::kNone;
  task = std::move(queue_.front());
  queue_.pop_front();
  return Take::kTask;
}

// Only tries stopLock_: a Stop in progress will join this thread instead.
bool ThreadPoolImpl::TryRetire() {
  if (!stopLock_.TryLock()) return false;
  MutexLock stop(stopLock_, std::adopt_lock);
  MutexLock lock(queueLock_);
  if (stopping_ || !queue_.empty()) return false;
  auto self = std::find_if(workers_.begin(), workers_.end(), [](const auto& worker) {
    return worker->get_id() == std::this_thread::get_id();
  });
  if (self == workers_.end()) return false;
  (*self)->detach();
  workers_.erase(self);
  return true;
}

void ThreadPoolImpl::Stop() {
  if (t_currentPool == this) {
    // A Stop already running on another thread may be joining this one:
    // leave the joining to it.
    while (!stopLock_.TryLock()) {
      if (stopping_) return;
      std::this_thread::yield();
    }
  } else {
    stopLock_.Lock();
  }
  MutexLock stop(stopLock_, std::adopt_lock);
  std::vector<std::shared_ptr<std::thread>> workers;
  {
    MutexLock lock(queueLock_);
    stopping_ = true;
    wakeup_.SetAll();
    workers = workers_;
  }
  // queueLock_ is free while joining, so a running task may still post.
  for (auto& worker : workers) {
    if (!worker->joinable()) continue;
    if (worker->get_id() == std::this_thread::get_id()) {
      worker->detach();
    } else {
      worker->join();
    }
  }
}

void ThreadPoolImpl::DropQueued() {
  std::deque<Task> dropped;
  {
    MutexLock lock(queueLock_);
    dropped.swap(queue_);
  }
}

}  // namespace Tessel
