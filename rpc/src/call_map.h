// Outgoing calls: each waits in the table under its connection and request
// id until its response, its time-out or the close of its connection. A
// waiting caller is woken by the thread that completes its call (the one
// that read the response or saw the connection close); result callbacks run
// on the asynchronous pool, one at a time.
//
// Threading: every member function from any thread; no lock is held while a
// call is completed or a callback runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "hand_off.h"
#include "tessel/foundation/thread/event.h"
#include "tessel/foundation/thread/thread_pool.h"
#include "tessel/rpc/rpc_transport.h"
#include "tessel/rpc/rpc_types.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {

struct CallContext {
  explicit CallContext(std::string methodName, bool isAsync = false)
      : method(std::move(methodName)), async(isAsync) {}

  std::string method;
  Event done;
  int status = static_cast<int>(RpcStatus::NoHandler);
  std::string result;
  std::shared_ptr<ResultCallback> callback;
  bool async;
};

class CallMap {
 public:
  // A call whose method or payload `limits` refuse fails at once: the peer,
  // reading with the same limits, would break the connection over it.
  CallMap(std::shared_ptr<RpcSerializer> serializer, const std::string& prefix,
          FrameLimits limits = FrameLimits());
  ~CallMap();

  uint32_t Register(uint64_t connection, std::shared_ptr<CallContext> context);
  std::shared_ptr<CallContext> Unregister(uint64_t connection, uint32_t id);

  // Timeout in seconds; 0 waits until the response or the connection's end.
  RpcStatus CallSync(uint64_t connection,
                     const std::shared_ptr<Socket::WriteTransportBase>& transport,
                     const std::string& method, const std::string& payload, std::string& result,
                     int64_t timeoutSeconds);
  RpcStatus CallAsync(uint64_t connection,
                      const std::shared_ptr<Socket::WriteTransportBase>& transport,
                      const std::string& method, const std::string& payload,
                      ResultCallback callback);
  void OnResponse(uint64_t connection, const std::shared_ptr<RpcResponse>& response);
  // Completes every call still waiting on the connection with SendFailed.
  void OnConnectionClosed(uint64_t connection);
  void PostAsync(std::function<void()> task);

 private:
  bool Send(uint32_t id, const std::string& method, const std::string& payload,
            const std::shared_ptr<Socket::WriteTransportBase>& transport);
  void Complete(const std::shared_ptr<CallContext>& context, RpcStatus status, std::string result);

  using Calls = std::unordered_map<uint32_t, std::shared_ptr<CallContext>>;

  std::shared_ptr<RpcSerializer> serializer_;
  const FrameLimits limits_;
  Mutex lock_;
  // By connection, then request id: a response completes only a call made
  // on the connection it came on.
  std::unordered_map<uint64_t, Calls> pending_ TESSEL_GUARDED_BY(lock_);
  uint32_t nextId_ TESSEL_GUARDED_BY(lock_) = 1;
  ThreadPool asyncPool_;
};

}  // namespace Tessel::Rpc
