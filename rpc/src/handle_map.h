// Incoming requests: each is served by its method's handler on the pool and
// answered through the write transport it came with.
//
// Threading: every member function from any thread; handlers run on the
// pool without the table's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hand_off.h"
#include "tessel/foundation/thread/thread_pool.h"
#include "tessel/rpc/rpc_transport.h"
#include "tessel/rpc/rpc_types.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {

class HandleMap {
 public:
  // `ordered`: exactly one thread serves, so requests are handled in their
  // order of arrival (the pool does not grow).
  // A result that `limits` would refuse is answered HandlerException: the
  // peer reads with the same limits.
  HandleMap(std::shared_ptr<RpcSerializer> serializer, uint32_t threads, bool ordered,
            const std::string& prefix, FrameLimits limits = FrameLimits());
  ~HandleMap();

  // Replaces the handler of a name already registered.
  void RegisterHandler(const std::string& method, Handler handler);
  // False when no handler serves the method; otherwise the handler runs on
  // the pool and its answer is sent from there, after which `answered`
  // runs there too.
  bool Handle(uint64_t connection, const std::shared_ptr<RpcRequest>& request,
              const std::shared_ptr<Socket::WriteTransportBase>& transport,
              std::function<void()> answered = {});
  // Returns once every request handed over before has been served; only
  // meaningful when ordered.
  void Drain();

 private:
  std::shared_ptr<RpcSerializer> serializer_;
  const FrameLimits limits_;
  Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Handler>> handlers_ TESSEL_GUARDED_BY(lock_);
  ThreadPool pool_;
};

// Answers a request at once with an empty payload.
void Answer(RpcSerializer& serializer, const RpcRequest& request, RpcStatus status,
            const std::shared_ptr<Socket::WriteTransportBase>& transport);

}  // namespace Tessel::Rpc
