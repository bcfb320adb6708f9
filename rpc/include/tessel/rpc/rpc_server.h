// An RPC server: serves registered methods to every connected client and
// can call methods on one of them.
//
// Threading: every call may be made from any thread, several at once.
// Handlers run on the server's handler pool, several at once; result
// callbacks run on its asynchronous pool, one at a time; the disconnect
// observer runs on the server thread, or on a thread that closed the
// connection itself (Stop, or a publication that found it unusable).
// Nothing the server does waits for a client: answers and calls to a client
// that does not read wait in that connection's bounded queue, and the
// connection is closed when it would overflow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "tessel/rpc/rpc_transport.h"
#include "tessel/rpc/rpc_types.h"

namespace Tessel::Rpc {

class RpcServerImpl;
class ServerSubscribeManagerImpl;

class RpcServer {
 public:
  // `threads` serve requests (the pool grows beyond them under load).
  explicit RpcServer(uint32_t threads, FrameLimits limits = FrameLimits());
  // Stops.
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // An empty `ip` listens on every address; port 0 takes a free one.
  bool Start(const std::string& ip, uint16_t port);
  void Stop();
  uint16_t GetPort();
  // Why the last Start failed.
  std::error_code LastError() const;

  void RegisterHandler(const std::string& method, Handler handler);
  // SendFailed, without calling `callback`, when no such client is
  // connected. SendFailed, after calling it, when the call cannot be sent:
  // beyond the frame limits, or the client's connection closed or over its
  // queue's bound. Otherwise Success at once; the result comes later.
  RpcStatus CallAsync(uint64_t connection, const std::string& method, const std::string& payload,
                      ResultCallback callback);
  // Told of every connection that closes.
  void SetDisconnectObserver(std::function<void(uint64_t connection)> observer);

 private:
  friend class ServerSubscribeManagerImpl;

  std::shared_ptr<RpcServerImpl> impl_;
};

}  // namespace Tessel::Rpc
