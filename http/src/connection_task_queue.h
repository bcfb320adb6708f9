// A task queue for the web-framework server that never lets a connection
// wait for a worker: when every worker is busy (a kept-alive connection
// holds one while it idles) another starts, up to a cap. Workers beyond
// the configured count end after a while without work.
//
// Threading: the library enqueues from its listening thread and shuts the
// queue down from the thread that stops the server; tasks run on the
// workers, with no lock held.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "tessel/foundation/thread/signal_stack.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Http {

class ConnectionTaskQueue : public httplib::TaskQueue {
 public:
  // At most this many connections are served at once; more wait.
  static constexpr size_t kMaxWorkers = 256;

  explicit ConnectionTaskQueue(size_t coreWorkers) : core_(coreWorkers == 0 ? 1 : coreWorkers) {}
  ~ConnectionTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
    } else {
      wake_.NotifyOne();
    }
  }

  void shutdown() override {
    std::vector<std::thread> workers;
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.NotifyAll();
    for (auto& worker : workers) worker.join();
    // Retired workers have let go of the lock for good: no wait.
    MutexLock lock(mutex_);
    for (auto& worker : retired_) worker.join();
    retired_.clear();
  }

 private:
  void Work() {
    UseAlternateSignalStack();  // unnamed, but the framework's thread all the same
    MutexLock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woke =
          wake_.WaitFor(lock, std::chrono::seconds(30),
                        [&]() TESSEL_REQUIRES(mutex_) { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_ && tasks_.empty()) return;
      if (!woke) {
        if (workers_.size() > core_) return Retire();
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.Unlock();
      task();
      lock.Lock();
    }
  }

  // Moves this worker's thread to the retired list, joined at shutdown or
  // by the next retirement.
  void Retire() TESSEL_REQUIRES(mutex_) {
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get_id() != std::this_thread::get_id()) continue;
      for (auto& old : retired_) old.join();  // already ended: no wait
      retired_.clear();
      retired_.push_back(std::move(*it));
      workers_.erase(it);
      return;
    }
  }

  const size_t core_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<std::function<void()>> tasks_ TESSEL_GUARDED_BY(mutex_);
  std::vector<std::thread> workers_ TESSEL_GUARDED_BY(mutex_);
  std::vector<std::thread> retired_ TESSEL_GUARDED_BY(mutex_);
  size_t idle_ TESSEL_GUARDED_BY(mutex_) = 0;
  bool stopping_ TESSEL_GUARDED_BY(mutex_) = false;
};

}  // namespace Tessel::Http
