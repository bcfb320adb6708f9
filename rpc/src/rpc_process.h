// The RPC plug-ins of the TCP endpoints: decode each frame, serve requests
// through the handle map and hand responses to the call map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "call_map.h"
#include "handle_map.h"
#include "tessel/rpc/rpc_transport.h"
#include "tessel/socket/process.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {

// Both ends name their pools alike.
inline constexpr char kPoolPrefix[] = "RpcClient";

class RpcClientProcess : public Socket::ClientProcessBase {
 public:
  explicit RpcClientProcess(FrameLimits limits);

  void OnMessage(const std::shared_ptr<Socket::ClientBase>& client,
                 const std::shared_ptr<Socket::ReadTransportBase>& transport) override;
  void OnConnect(const std::shared_ptr<Socket::ClientBase>& client, bool succeeded) override;
  void OnDisconnected(const std::shared_ptr<Socket::ClientBase>& client) override;
  void OnHeartbeat(const std::shared_ptr<Socket::ClientBase>& client) override;

  // Runs on the call map's asynchronous pool, so it may call synchronously.
  void SetConnectObserver(std::function<void(bool)> observer);
  HandleMap& Handlers() { return handlers_; }
  CallMap& Calls() { return calls_; }

 private:
  std::shared_ptr<RpcSerializer> serializer_;
  HandleMap handlers_;
  CallMap calls_;
  Mutex observerLock_;
  std::shared_ptr<std::function<void(bool)>> connectObserver_ TESSEL_GUARDED_BY(observerLock_);
};

// Requests of each connection handed to handlers and not yet answered. The
// tasks that answer them share it: they may outlive the process.
class OwedAnswers {
 public:
  void Owe(Socket::ConnectionId id);
  // True when this was the last answer owed to a peer that has finished
  // sending: the connection may close.
  bool Answered(Socket::ConnectionId id);
  // True when answers are still owed: the last one closes the connection.
  bool PeerFinished(Socket::ConnectionId id);
  void Forget(Socket::ConnectionId id);

 private:
  struct Owed {
    uint32_t answers = 0;
    bool peerFinished = false;
  };
  Mutex lock_;
  std::unordered_map<Socket::ConnectionId, Owed> owed_ TESSEL_GUARDED_BY(lock_);
};

class RpcServerProcess : public Socket::ServerProcessBase {
 public:
  RpcServerProcess(uint32_t threads, FrameLimits limits);

  void OnMessage(Socket::ConnectionId id,
                 const std::shared_ptr<Socket::ReadTransportBase>& transport) override;
  void OnConnected(Socket::ConnectionId id) override;
  void OnDisconnected(Socket::ConnectionId id) override;
  void OnHeartbeat(Socket::ConnectionId id) override;
  // The connection closes once every request read before is answered.
  bool OnPeerFinished(Socket::ConnectionId id) override;

  void SetDisconnectObserver(std::function<void(uint64_t)> observer);
  HandleMap& Handlers() { return handlers_; }
  CallMap& Calls() { return calls_; }

 private:
  void SendHeartbeat(Socket::ConnectionId id);

  std::shared_ptr<RpcSerializer> serializer_;
  std::shared_ptr<OwedAnswers> owed_ = std::make_shared<OwedAnswers>();
  HandleMap handlers_;
  CallMap calls_;
  Mutex observerLock_;
  std::shared_ptr<std::function<void(uint64_t)>> disconnectObserver_
      TESSEL_GUARDED_BY(observerLock_);
};

}  // namespace Tessel::Rpc
