// The engine behind TcpClient: one worker thread runs a queue of tasks
// (connect, poll, close, reconnect); everything that touches the connection
// happens there. Other threads write into the socket's queue, which the
// worker flushes.
//
// Threading: as TcpClient (tcp_client.h). The worker's own state is
// touched by the worker alone; the rest is atomic or says which lock
// guards it. The process is told of events with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "poller.h"
#include "tessel/foundation/thread/event.h"
#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_client.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Socket {

class ClientBaseImpl {
 public:
  void SetProcess(std::shared_ptr<ClientProcessBase> process);
  std::shared_ptr<ClientProcessBase> Process() const;

 private:
  mutable Mutex lock_;
  std::shared_ptr<ClientProcessBase> process_ TESSEL_GUARDED_BY(lock_);
};

class TcpClientImpl : public std::enable_shared_from_this<TcpClientImpl> {
 public:
  TcpClientImpl(ClientBase& owner, bool nonBlocking);
  ~TcpClientImpl();
  TcpClientImpl(const TcpClientImpl&) = delete;
  TcpClientImpl& operator=(const TcpClientImpl&) = delete;

  bool Connect(std::shared_ptr<ClientBase> client, const std::string& host, uint16_t port);
  void Disconnect();
  std::shared_ptr<WriteTransportBase> CreateWriteTransport();
  void SetHeartbeat(bool enabled, int64_t seconds);
  void SetTimeout(bool enabled, int64_t seconds);
  void SetReconnect(int64_t seconds, uint32_t maxAttempts);
  void SetSendLimit(size_t bytes) { sendLimit_ = bytes; }
  std::shared_ptr<SocketAddress> GetLocalAddress();
  std::error_code LastError() const;

 private:
  using Task = std::function<void()>;
  // How a connection ends: lost (a reconnect follows when allowed), stopped
  // (nothing follows), or replaced by a connect asked for on the worker.
  enum class Ending { Lost, Stopped, Replaced };

  bool OnWorker() const;
  // From another thread: ends the worker and joins it.
  void StopWorker() TESSEL_REQUIRES(connectLock_);
  // From a callback on the worker: the worker itself carries on with a
  // connect to `host` (when given) instead of what it was doing.
  bool RestartOnWorker(const std::string* host, uint16_t port);
  void Queue(Task task);
  void ClearQueue();
  void Work(std::shared_ptr<ClientBase> client);
  std::shared_ptr<TcpClientSocket> CurrentSocket();
  std::shared_ptr<ReadTransportBase> CurrentTransport();

  // Tasks: run on the worker only. `generation` names the socket a task was
  // queued for; work for an earlier socket is dropped.
  void DoConnect(const std::string& host, uint16_t port, bool notify);
  void Poll(uint64_t generation);
  // False when the connection is over: the peer ended it or it broke.
  bool ReadStep(uint64_t generation, const std::shared_ptr<ReadTransportBase>& transport);
  int64_t HeartbeatStep(int64_t now);
  // True when the connection timed out (a close is then queued).
  bool TimeoutStep(int64_t now, uint64_t generation);
  void Close(uint64_t generation, Ending ending);
  void Reconnect();

  ClientBase& owner_;
  const bool nonBlocking_;

  Mutex connectLock_;  // Connect, Disconnect and restarts, one at a time
  std::thread worker_ TESSEL_GUARDED_BY(connectLock_);
  // Set while another thread stops the worker: the worker then gives up
  // anything it was asked from its own callbacks.
  std::atomic<bool> stopRequested_{false};
  // The worker's own reference to the client: it ends when it is the last.
  std::shared_ptr<ClientBase> client_;
  Event stop_;
  // Shared with the sockets, which may outlive the client.
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::promise<bool> connectResult_;

  Mutex queueLock_;
  std::deque<Task> queue_ TESSEL_GUARDED_BY(queueLock_);

  mutable Mutex socketLock_;
  std::shared_ptr<TcpClientSocket> socket_ TESSEL_GUARDED_BY(socketLock_);
  std::shared_ptr<ReadTransportBase> transport_ TESSEL_GUARDED_BY(socketLock_);

  // Worker state.
  uint64_t generation_ = 0;
  bool connected_ = false;
  std::string host_;
  uint16_t port_ = 0;
  int64_t lastSend_ = 0;
  int64_t lastReceive_ = 0;
  int64_t nextHeartbeat_ = 0;
  int64_t nextTimeoutCheck_ = 0;

  // Settings, written from any thread.
  std::atomic<int64_t> heartbeatSeconds_{60};
  std::atomic<int64_t> timeoutSeconds_{120};
  std::atomic<int64_t> reconnectSeconds_{10};
  std::atomic<bool> heartbeatEnabled_{false};
  std::atomic<bool> timeoutEnabled_{false};
  std::atomic<uint32_t> maxReconnects_{0};
  std::atomic<uint32_t> reconnectAttempts_{0};
  std::atomic<bool> keepConnected_{false};
  std::atomic<size_t> sendLimit_{TcpClient::kDefaultSendLimit};
  std::atomic<int> lastError_{0};
};

}  // namespace Tessel::Socket
