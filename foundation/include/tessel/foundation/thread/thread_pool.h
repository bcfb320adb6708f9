// A pool that starts threads lazily: core threads stay, extra ("fix") threads
// start while tasks pile up and retire after an idle period. Tasks are taken
// in posting order.
//
// Threading: every member function from any thread, tasks included (a task
// may post, and may stop its own pool); no lock is held while a task runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace Tessel {

class ThreadPoolImpl;

class ThreadPool {
 public:
  // No thread starts here. `maxSize` limits all threads together, except
  // that the first one always starts; `grow` is forced on when `coreSize` is
  // 0. Extra threads retire after `idleTime` without work.
  ThreadPool(uint32_t coreSize, bool grow, uint32_t maxSize,
             std::chrono::milliseconds idleTime = std::chrono::minutes(1));
  // Stops the pool; tasks still queued are dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Prefix of the names of threads started afterwards.
  void SetName(const std::string& name);
  // How long a worker that ran out of tasks watches for the next one before
  // it sleeps (none by default). For pools on a request's path, where a
  // sleeping worker's wake-up would cost more than the task (see
  // Event::Wait).
  void SetSpin(std::chrono::nanoseconds spin);
  // A task that throws is logged; the worker carries on.
  void Post(std::function<void()> task);
  // The future carries the task's exception, or broken_promise when the task
  // is dropped by Stop.
  std::future<void> Submit(std::function<void()> task);
  // Joins every worker (a task calling it detaches its own worker instead).
  // Nothing queued runs afterwards, and later posts are never run.
  void Stop();

 private:
  std::shared_ptr<ThreadPoolImpl> impl_;
};

}  // namespace Tessel
