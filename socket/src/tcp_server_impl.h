// The engine behind TcpServer: one thread accepts, reads and sweeps every
// connection; other threads only look connections up, write and close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "poller.h"
#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_server.h"

namespace Tessel::Socket {

class TcpServerImpl : public std::enable_shared_from_this<TcpServerImpl> {
 public:
  TcpServerImpl() = default;
  ~TcpServerImpl();
  TcpServerImpl(const TcpServerImpl&) = delete;
  TcpServerImpl& operator=(const TcpServerImpl&) = delete;

  void SetProcess(std::shared_ptr<ServerProcessBase> process);
  bool Start(const std::string& ip, uint16_t port);
  void Stop();
  uint16_t GetPort() const { return port_; }
  std::shared_ptr<WriteTransportBase> CreateWriteTransport(ConnectionId id);
  std::shared_ptr<SocketAddress> GetPeerAddress(ConnectionId id);
  void Close(ConnectionId id);
  void SetHeartbeat(bool enabled, int64_t seconds);
  void SetTimeout(bool enabled, int64_t seconds);

 private:
  struct ConnectionRecord {
    ConnectionId id = 0;
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<ReadTransportBase> transport;
    int64_t lastHeartbeat = 0;
    int64_t lastReceive = 0;
  };

  std::shared_ptr<ServerProcessBase> Process() const;
  void Serve(std::shared_ptr<TcpServerSocket> listener);
  // The number accepted.
  int AcceptAll(TcpServerSocket& listener);
  void ReadStep(ConnectionId id, const std::shared_ptr<ReadTransportBase>& transport);
  int64_t SweepHeartbeats(int64_t now);
  int64_t SweepTimeouts(int64_t now);

  mutable std::mutex processLock_;
  std::shared_ptr<ServerProcessBase> process_;

  std::mutex lifeLock_;  // Start and Stop
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  Waker waker_;

  std::mutex tableLock_;
  std::unordered_map<ConnectionId, ConnectionRecord> table_;

  std::atomic<int64_t> heartbeatSeconds_{60};
  std::atomic<int64_t> timeoutSeconds_{120};
  std::atomic<bool> heartbeatEnabled_{false};
  std::atomic<bool> timeoutEnabled_{false};
};

}  // namespace Tessel::Socket
