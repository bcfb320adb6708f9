/*
 * Forwards a pool's calls to a shared ThreadPoolImpl that its workers also own. Submit adds a
 * future on top of Post.
 */
#include "tessel/foundation/thread/thread_pool.h"

#include "thread/thread_pool_impl.h"

namespace Tessel {

ThreadPool::ThreadPool(uint32_t coreSize, bool grow, uint32_t maxSize,
                       std::chrono::milliseconds idleTime)
    : impl_(std::make_shared<ThreadPoolImpl>(coreSize, grow, maxSize, idleTime)) {}

ThreadPool::~ThreadPool() {
  // Stopping comes first, so no worker takes a task once DropQueued empties the queue.
  impl_->Stop();
  impl_->DropQueued();
}

void ThreadPool::SetName(const std::string& name) { impl_->SetName(name); }

void ThreadPool::SetSpin(std::chrono::nanoseconds spin) { impl_->SetSpin(spin); }

void ThreadPool::Post(std::function<void()> task) { impl_->Post(std::move(task)); }

std::future<void> ThreadPool::Submit(std::function<void()> task) {
  // std::function needs a copyable target; the packaged task is move-only.
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  std::future<void> result = packaged->get_future();
  // An exception lands in the future, not in the pool's log; a task dropped unrun breaks its
  // promise.
  impl_->Post([packaged] { (*packaged)(); });
  return result;
}

void ThreadPool::Stop() { impl_->Stop(); }

}  // namespace Tessel
