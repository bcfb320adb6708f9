/*
 * Routes messages from publishers to handlers subscribed under an id or an id pair. Every
 * subscription and every message is reduced to a string key, and the two meet only when those keys
 * are equal. Synchronous publishing runs the handlers on the caller's thread; the asynchronous
 * form hands the same delivery to the application's thread pool and can set a timer that reports
 * lateness. The subscriptions are shared by all threads under one lock, which is never held while
 * a handler runs.
 */
#include "tessel/application/sub_system/message_bus_system.h"

#include <atomic>
#include <vector>

#include "tessel/application/application.h"

namespace Tessel {
namespace {

std::string Key(int id) { return std::to_string(id); }
// The "+" keeps pairs apart: (1, 23) gives "1+23" and (12, 3) gives "12+3", which would both be
// "123" without it. A plain id has no "+", so its subscribers do not receive messages for a pair.
std::string Key(int id, int subId) { return std::to_string(id) + "+" + std::to_string(subId); }

}  // namespace

int MessageBusSystem::Add(const std::string& key, Handler handler) {
  MutexLock lock(lock_);
  const int number = ++lastNumber_;
  subscriptions_.emplace(key, std::make_shared<Slot>(Slot{number, std::move(handler)}));
  return number;
}

int MessageBusSystem::Subscribe(int id, Handler handler) {
  return Add(Key(id), std::move(handler));
}

int MessageBusSystem::Subscribe(int id, int subId, Handler handler) {
  return Add(Key(id, subId), std::move(handler));
}

// The number is not the key, so every subscription is looked at. A delivery that has already
// copied its slots still calls the removed handler.
void MessageBusSystem::Unsubscribe(int number) {
  MutexLock lock(lock_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    it = it->second->number == number ? subscriptions_.erase(it) : std::next(it);
  }
}

void MessageBusSystem::RemoveKey(const std::string& key) {
  MutexLock lock(lock_);
  subscriptions_.erase(key);
}

void MessageBusSystem::UnsubscribeAll(int id) { RemoveKey(Key(id)); }
void MessageBusSystem::UnsubscribeAll(int id, int subId) { RemoveKey(Key(id, subId)); }

void MessageBusSystem::Clear() {
  MutexLock lock(lock_);
  subscriptions_.clear();
}

// The matching slots are copied under the lock and called after it is let go, so a handler may
// subscribe, unsubscribe or publish itself. The shared pointers keep a slot alive if it is removed
// meanwhile. An exception from a handler leaves the loop, and the handlers after it are not
// called.
void MessageBusSystem::Deliver(const std::string& key, const Any& a, const Any& b) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    MutexLock lock(lock_);
    auto range = subscriptions_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  }
  for (const auto& slot : slots) slot->handler(a, b);
}

void MessageBusSystem::Publish(int id, Any a, Any b) { Deliver(Key(id), a, b); }
void MessageBusSystem::Publish(int id, int subId, Any a, Any b) { Deliver(Key(id, subId), a, b); }

void MessageBusSystem::DeliverLater(const std::string& key, Any a, Any b, int64_t timeoutMs,
                                    std::function<void()> onTimeout) {
  Component::ThreadPool* pool = Application::GetThreadPool();
  if (!pool) return;
  // Shared by the pool task and the timer callback, since either can outlive the other and this
  // call.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  pool->Post([this, key, a, b, finished] {
    // Finished however it ends, a handler's exception included.
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag = true; }
    } mark{*finished};
    Deliver(key, a, b);
  });
  Component::Timer* timer = Application::GetTimer();
  if (!onTimeout || !timer) return;
  // Fires once, counted from the posting, so time spent waiting in the pool's queue counts too.
  // Milliseconds become nanoseconds: 250 gives 250000000.
  timer->AddRelative(
      "",
      [finished, onTimeout = std::move(onTimeout)] {
        // Lateness cancels nothing: the handlers may still run after onTimeout was called.
        if (!*finished) onTimeout();
      },
      timeoutMs * 1000000, true, false);
}

void MessageBusSystem::PublishAsync(int id, int64_t timeoutMs, TimeoutHandler onTimeout, Any a,
                                    Any b) {
  std::function<void()> late;
  // The closure copies a and b here, before the next statement moves them into the delivery.
  if (onTimeout) late = [onTimeout = std::move(onTimeout), id, a, b] { onTimeout(id, a, b); };
  DeliverLater(Key(id), std::move(a), std::move(b), timeoutMs, std::move(late));
}

void MessageBusSystem::PublishAsync(int id, Any a, Any b) {
  // Without a timeout handler no timer is set, so the 0 has no effect.
  DeliverLater(Key(id), std::move(a), std::move(b), 0, nullptr);
}

void MessageBusSystem::PublishAsync(int id, int subId, int64_t timeoutMs,
                                    PairTimeoutHandler onTimeout, Any a, Any b) {
  std::function<void()> late;
  if (onTimeout) {
    late = [onTimeout = std::move(onTimeout), id, subId, a, b] { onTimeout(id, subId, a, b); };
  }
  DeliverLater(Key(id, subId), std::move(a), std::move(b), timeoutMs, std::move(late));
}

void MessageBusSystem::PublishAsync(int id, int subId, Any a, Any b) {
  DeliverLater(Key(id, subId), std::move(a), std::move(b), 0, nullptr);
}

}  // namespace Tessel
