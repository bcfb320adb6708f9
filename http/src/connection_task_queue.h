// A task queue for the web-framework server that never lets a connection
// wait for a worker: when every worker is busy (a kept-alive connection
// holds one while it idles) another starts, up to a cap. Workers beyond
// the configured count end after a while without work.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tessel/foundation/thread/signal_stack.h"

namespace Tessel::Http {

class ConnectionTaskQueue : public httplib::TaskQueue {
 public:
  // At most this many connections are served at once; more wait.
  static constexpr size_t kMaxWorkers = 256;

  explicit ConnectionTaskQueue(size_t coreWorkers) : core_(coreWorkers == 0 ? 1 : coreWorkers) {}
  ~ConnectionTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
    } else {
      wake_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& worker : retired_) worker.join();
    retired_.clear();
  }

 private:
  void Work() {
    UseAlternateSignalStack();  // unnamed, but the framework's thread all the same
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woke = wake_.wait_for(lock, std::chrono::seconds(30),
                                       [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_ && tasks_.empty()) return;
      if (!woke) {
        if (workers_.size() > core_) return Retire();
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // Moves this worker's thread to the retired list, joined at shutdown or
  // by the next retirement.
  void Retire() {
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
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace Tessel::Http
