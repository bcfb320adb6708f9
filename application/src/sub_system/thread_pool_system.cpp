/*
 * Owns the application's worker pool, built from the configuration, and passes posted tasks to it.
 */
#include "tessel/application/sub_system/thread_pool_system.h"

#include <thread>

#include "tessel/application/application.h"

namespace Tessel {

void ThreadPoolSystem::Initialize(Application& app) {
  LayeredConfiguration& config = app.Config();
  uint32_t size = config.GetUInt("threadpool.size", 1);
  bool fix = config.GetBool("threadpool.fix", true);
  uint32_t maxSize = config.GetUInt("threadpool.maxsize", std::thread::hardware_concurrency());
  pool_ = std::make_unique<Tessel::ThreadPool>(size, fix, maxSize);
  pool_->SetName("ThreadPoolSystem");
}

// After this, as before Initialize, Post drops its task without running it or telling the caller.
void ThreadPoolSystem::Uninitialize() { pool_.reset(); }

void ThreadPoolSystem::Stop() {
  // The pool object stays until Uninitialize, so pointers to it remain valid.
  if (pool_) pool_->Stop();
}

void ThreadPoolSystem::Post(std::function<void()> task) {
  // The future is dropped: the task's exceptions stay in it.
  if (pool_) pool_->Submit(std::move(task));
}

}  // namespace Tessel
