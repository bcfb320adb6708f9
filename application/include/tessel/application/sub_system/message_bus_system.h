// The application's in-process message bus; it needs no configuration.
//
// Threading: every member function from any thread, handlers included.
// Publish runs the handlers on the calling thread, PublishAsync on the
// thread-pool subsystem, time-out handlers on the timer subsystem's thread;
// none runs under the bus's lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

class MessageBusSystem : public Subsystem, public Component::MessageBus {
 public:
  const char* Name() const override { return "MessageBusSystem"; }
  void Initialize(Application&) override {}
  void Uninitialize() override {}

  int Subscribe(int id, Handler handler) override;
  int Subscribe(int id, int subId, Handler handler) override;
  void Unsubscribe(int number) override;
  void UnsubscribeAll(int id) override;
  void UnsubscribeAll(int id, int subId) override;
  void Clear() override;
  void Publish(int id, Any a, Any b) override;
  void Publish(int id, int subId, Any a, Any b) override;
  void PublishAsync(int id, int64_t timeoutMs, TimeoutHandler onTimeout, Any a, Any b) override;
  void PublishAsync(int id, Any a, Any b) override;
  void PublishAsync(int id, int subId, int64_t timeoutMs, PairTimeoutHandler onTimeout, Any a,
                    Any b) override;
  void PublishAsync(int id, int subId, Any a, Any b) override;

 private:
  struct Slot {
    int number;
    Handler handler;
  };

  int Add(const std::string& key, Handler handler);
  void RemoveKey(const std::string& key);
  void Deliver(const std::string& key, const Any& a, const Any& b);
  // Posts the delivery; with a time-out, `onTimeout` runs if it has not
  // finished by then.
  void DeliverLater(const std::string& key, Any a, Any b, int64_t timeoutMs,
                    std::function<void()> onTimeout);

  Mutex lock_;
  std::multimap<std::string, std::shared_ptr<Slot>> subscriptions_ TESSEL_GUARDED_BY(lock_);
  int lastNumber_ TESSEL_GUARDED_BY(lock_) = 0;
};

}  // namespace Tessel
