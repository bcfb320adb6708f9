// An RPC client: one connection to a server, synchronous calls to it, and
// methods the server may call back.
//
// Threading: every call may be made from any thread, several at once.
// Handlers run on the client's one handler thread, in the order their
// requests arrived; the connected observer runs on the client's
// asynchronous pool. A handler or observer may call Call, but a handler
// that waits on a call holds up the next requests. Writes never wait for
// the server: a call waits only for its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "tessel/rpc/rpc_transport.h"
#include "tessel/rpc/rpc_types.h"

namespace Tessel::Rpc {

class ClientSubscribeManagerImpl;
class RpcClientImpl;

class RpcClient {
 public:
  explicit RpcClient(FrameLimits limits = FrameLimits());
  // Disconnects.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // `host` is a dotted-quad address. True when the connection is made or
  // under way. Heartbeats every 60 s; a connection silent for 120 s closes.
  bool Connect(const std::string& host, uint16_t port);
  void Disconnect();
  void SetReconnect(int64_t seconds, uint32_t maxAttempts);
  // Why the last connect attempt failed; empty after a successful one.
  std::error_code LastError() const;

  // Waits for the answer at most `timeoutSeconds` (0, or more than the
  // clock can hold: until it comes or the connection ends). A method or
  // payload beyond the frame limits fails with SendFailed, unsent.
  RpcStatus Call(const std::string& method, const std::string& payload, std::string& result,
                 int64_t timeoutSeconds);
  void RegisterHandler(const std::string& method, Handler handler);
  // Called after every successful connect, off the connection's thread.
  void SetConnectedObserver(std::function<void()> observer);

 private:
  friend class ClientSubscribeManagerImpl;

  std::shared_ptr<RpcClientImpl> impl_;
};

}  // namespace Tessel::Rpc
