// The engine behind TcpServer: one thread accepts, reads, flushes queued
// output and sweeps every connection; other threads only look connections
// up, write (into the queues) and close.
//
// Threading: as TcpServer (tcp_server.h). The table of connections is
// locked only to look up or change entries; the process is told of events
// with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "poller.h"
#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/sys/mutex.h"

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
  void SetSendLimit(size_t bytes) { sendLimit_ = bytes; }
  std::error_code LastError() const;

 private:
  struct ConnectionRecord {
    ConnectionId id = 0;
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<ReadTransportBase> transport;
    int64_t lastHeartbeat = 0;
    int64_t lastReceive = 0;
    bool inputEnded = false;  // the peer finished sending: read no more
    bool closing = false;     // Close asked: send what waits, then close
    int64_t closeBy = 0;      // ... but no later than this
  };

  // One connection the server thread waits on.
  struct Polled {
    ConnectionId id;
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<ReadTransportBase> transport;
    bool reading;
    bool buffered;  // bytes already received wait to be read
  };

  std::shared_ptr<ServerProcessBase> Process() const;
  void Serve(std::shared_ptr<TcpServerSocket> listener);
  // Fills `polled` and `fds` from the table; closes what is due first.
  // True when a connection has bytes received but not yet read.
  bool Gather(std::vector<Polled>& polled, std::vector<pollfd>& fds);
  // The number accepted.
  int AcceptAll(TcpServerSocket& listener);
  void ServeConnection(const Polled& connection, short events);
  void ReadStep(ConnectionId id, const std::shared_ptr<ReadTransportBase>& transport);
  void EndInput(ConnectionId id);
  // Closes at once, dropping what waits.
  void Drop(ConnectionId id);
  int64_t SweepHeartbeats(int64_t now);
  int64_t SweepTimeouts(int64_t now);

  mutable Mutex processLock_;
  std::shared_ptr<ServerProcessBase> process_ TESSEL_GUARDED_BY(processLock_);

  Mutex lifeLock_;  // Start and Stop, one at a time
  std::thread thread_ TESSEL_GUARDED_BY(lifeLock_);
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<int> lastError_{0};
  // Shared with the connections' sockets, which may outlive the server.
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  Mutex tableLock_;
  std::unordered_map<ConnectionId, ConnectionRecord> table_ TESSEL_GUARDED_BY(tableLock_);

  std::atomic<int64_t> heartbeatSeconds_{60};
  std::atomic<int64_t> timeoutSeconds_{120};
  std::atomic<bool> heartbeatEnabled_{false};
  std::atomic<bool> timeoutEnabled_{false};
  std::atomic<size_t> sendLimit_{TcpServer::kDefaultSendLimit};
};

}  // namespace Tessel::Socket
