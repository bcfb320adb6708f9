// The application's shared thread pool, sized by "threadpool.*".
//
// Threading: the lifecycle on the main thread; Post from any thread, tasks
// included.
#pragma once

#include <memory>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/foundation/thread/thread_pool.h"

namespace Tessel {

class ThreadPoolSystem : public Subsystem, public Component::ThreadPool {
 public:
  const char* Name() const override { return "ThreadPoolSystem"; }
  // threadpool.size (default 1) core threads, threadpool.fix (default true)
  // whether extra ones may start, threadpool.maxsize (default: hardware
  // threads) in all.
  void Initialize(Application& app) override;
  void Uninitialize() override;
  void Stop() override;

  void Post(std::function<void()> task) override;

 private:
  std::unique_ptr<Tessel::ThreadPool> pool_;
};

}  // namespace Tessel
