/*
 * Connects the TCP endpoints to the RPC layer. A complete frame reaches OnMessage, is
 * deserialized, and goes to the handler map if it is a request or to the call map if it is a
 * response. Connection events end the calls filed under that connection and notify an observer,
 * which is copied under its lock and run without it. The server also counts the answers each
 * connection is owed, so that a peer that has finished sending still gets them before its
 * connection closes.
 */
#include "rpc_process.h"

#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"

namespace Tessel::Rpc {
namespace {

void Heartbeat(const std::shared_ptr<Socket::WriteTransportBase>& transport) {
  if (auto rpc = std::dynamic_pointer_cast<RpcWriteTransport>(transport)) {
    rpc->WriteHeartbeat();
    // The frame is only put into the transport until it is flushed.
    rpc->Flush();
  }
}

// Serves a request or completes a call, whichever the frame holds. A
// request handed to a handler is announced through `owe`, and `answered`
// runs once its answer is written (or found to have no handler).
void Dispatch(RpcSerializer& serializer, HandleMap& handlers, CallMap& calls, uint64_t connection,
              const std::shared_ptr<Socket::ReadTransportBase>& transport,
              const std::function<std::shared_ptr<Socket::WriteTransportBase>()>& writer,
              const std::function<void()>& owe = {}, const std::function<void()>& answered = {}) {
  auto data = serializer.Deserialize(transport);
  if (!data) return;
  if (data->isRequest) {
    auto request = std::static_pointer_cast<RpcRequest>(data);
    auto reply = writer();
    // Counted before the request is handed over, because a handler on another thread may answer
    // before Handle returns. That answer would find no entry, and the count added afterwards would
    // stay owed.
    if (owe) owe();
    // False means that no handler took the request, so the NoHandler answer is written here and
    // the count taken above is settled here as well.
    if (!handlers.Handle(connection, request, reply, answered)) {
      Answer(serializer, *request, RpcStatus::NoHandler, reply);
      if (answered) answered();
    }
  } else {
    calls.OnResponse(connection, std::static_pointer_cast<RpcResponse>(data));
  }
}

}  // namespace

RpcClientProcess::RpcClientProcess(FrameLimits limits)
    : ClientProcessBase(std::make_shared<RpcReadTransportFactory>(limits),
                        std::make_shared<RpcWriteTransportFactory>()),
      serializer_(std::make_shared<RpcSerializer>()),
      handlers_(serializer_, 1, true, kPoolPrefix, limits),
      calls_(serializer_, kPoolPrefix, limits) {}

void RpcClientProcess::OnMessage(const std::shared_ptr<Socket::ClientBase>& client,
                                 const std::shared_ptr<Socket::ReadTransportBase>& transport) {
  // No owe or answered callback is passed, so a client keeps no count of the answers it owes.
  Dispatch(*serializer_, handlers_, calls_, 0, transport,
           [&] { return client->CreateWriteTransport(); });
}

void RpcClientProcess::OnConnect(const std::shared_ptr<Socket::ClientBase>&, bool succeeded) {
  // Calls made while the attempt was under way waited for it.
  if (!succeeded) calls_.OnConnectionClosed(0);
  std::shared_ptr<std::function<void(bool)>> observer;
  {
    MutexLock lock(observerLock_);
    observer = connectObserver_;
  }
  // The task holds its own reference to the observer, so replacing the observer before the task
  // runs does not destroy the function it will call.
  if (observer) calls_.PostAsync([observer, succeeded] { (*observer)(succeeded); });
}

void RpcClientProcess::OnDisconnected(const std::shared_ptr<Socket::ClientBase>&) {
  calls_.OnConnectionClosed(0);
}

void RpcClientProcess::OnHeartbeat(const std::shared_ptr<Socket::ClientBase>& client) {
  Heartbeat(client->CreateWriteTransport());
}

void RpcClientProcess::SetConnectObserver(std::function<void(bool)> observer) {
  // An empty function is stored as a null pointer, so OnConnect needs to test only the pointer.
  auto shared =
      observer ? std::make_shared<std::function<void(bool)>>(std::move(observer)) : nullptr;
  MutexLock lock(observerLock_);
  connectObserver_ = std::move(shared);
}

RpcServerProcess::RpcServerProcess(uint32_t threads, FrameLimits limits)
    : ServerProcessBase(std::make_shared<RpcReadTransportFactory>(limits),
                        std::make_shared<RpcWriteTransportFactory>()),
      serializer_(std::make_shared<RpcSerializer>()),
      handlers_(serializer_, threads, false, kPoolPrefix, limits),
      calls_(serializer_, kPoolPrefix, limits) {}

void OwedAnswers::Owe(Socket::ConnectionId id) {
  MutexLock lock(lock_);
  ++owed_[id].answers;
}

// With two requests owed and the peer finished, the first answer takes the count from 2 to 1 and
// returns false; the second takes it to 0, erases the entry and returns true. If the count reaches
// 0 before the peer finishes, the entry goes and the result is false.
bool OwedAnswers::Answered(Socket::ConnectionId id) {
  MutexLock lock(lock_);
  auto found = owed_.find(id);
  if (found == owed_.end() || --found->second.answers > 0) return false;
  const bool finished = found->second.peerFinished;
  owed_.erase(found);
  return finished;
}

bool OwedAnswers::PeerFinished(Socket::ConnectionId id) {
  MutexLock lock(lock_);
  auto found = owed_.find(id);
  // An entry exists only while its count is above zero, so no entry means nothing is owed and the
  // connection need not wait for an answer.
  if (found == owed_.end()) return false;
  found->second.peerFinished = true;
  return true;
}

void OwedAnswers::Forget(Socket::ConnectionId id) {
  MutexLock lock(lock_);
  owed_.erase(id);
}

void RpcServerProcess::OnMessage(Socket::ConnectionId id,
                                 const std::shared_ptr<Socket::ReadTransportBase>& transport) {
  auto server = Server();
  // The answering task may run late, so it holds the server weakly: it does not prolong the
  // server's life and skips the close once the server is gone.
  std::weak_ptr<Socket::ServerBase> weakServer = server;
  Dispatch(
      *serializer_, handlers_, calls_, id, transport,
      [&] { return server ? server->CreateWriteTransport(id) : nullptr; },
      [owed = owed_, id] { owed->Owe(id); },
      [owed = owed_, weakServer, id] {
        if (!owed->Answered(id)) return;
        if (auto finishing = weakServer.lock()) finishing->Close(id);
      });
}

bool RpcServerProcess::OnPeerFinished(Socket::ConnectionId id) { return owed_->PeerFinished(id); }

void RpcServerProcess::OnConnected(Socket::ConnectionId id) { SendHeartbeat(id); }

void RpcServerProcess::OnHeartbeat(Socket::ConnectionId id) { SendHeartbeat(id); }

void RpcServerProcess::SendHeartbeat(Socket::ConnectionId id) {
  if (auto server = Server()) Heartbeat(server->CreateWriteTransport(id));
}

void RpcServerProcess::OnDisconnected(Socket::ConnectionId id) {
  // An answer written after this finds no entry, so it does not ask to close a connection that has
  // already gone.
  owed_->Forget(id);
  calls_.OnConnectionClosed(id);
  std::shared_ptr<std::function<void(uint64_t)>> observer;
  {
    MutexLock lock(observerLock_);
    observer = disconnectObserver_;
  }
  // Without this, a closed connection's subscriptions would linger until a
  // publication to it failed.
  if (observer) (*observer)(id);
}

void RpcServerProcess::SetDisconnectObserver(std::function<void(uint64_t)> observer) {
  auto shared =
      observer ? std::make_shared<std::function<void(uint64_t)>>(std::move(observer)) : nullptr;
  MutexLock lock(observerLock_);
  disconnectObserver_ = std::move(shared);
}

}  // namespace Tessel::Rpc
