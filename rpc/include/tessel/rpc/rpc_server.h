// An RPC server: serves registered methods to every connected client and
// can call methods on one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tessel/rpc/rpc_transport.h"
#include "tessel/rpc/rpc_types.h"

namespace Tessel::Rpc {

class RpcServerImpl;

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

  void RegisterHandler(const std::string& method, Handler handler);
  // SendFailed, without calling `callback`, when no such client is
  // connected.
  RpcStatus CallAsync(uint64_t connection, const std::string& method, const std::string& payload,
                      ResultCallback callback);
  // Told of every connection that closes.
  void SetDisconnectObserver(std::function<void(uint64_t connection)> observer);

 private:
  std::shared_ptr<RpcServerImpl> impl_;
};

}  // namespace Tessel::Rpc
