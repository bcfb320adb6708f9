// A server endpoint that accepts and serves every connection on one thread,
// with heartbeat and time-out sweeps. Create it with std::make_shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/socket/process.h"
#include "tessel/socket/socket_address.h"
#include "tessel/socket/transport.h"

namespace Tessel::Socket {

class TcpServerImpl;

class ServerBase : public std::enable_shared_from_this<ServerBase> {
 public:
  ServerBase() = default;
  virtual ~ServerBase();
  ServerBase(const ServerBase&) = delete;
  ServerBase& operator=(const ServerBase&) = delete;

  virtual void SetProcess(std::shared_ptr<ServerProcessBase> process) = 0;
  // An empty `ip` listens on every address; port 0 takes a free port.
  virtual bool Start(const std::string& ip, uint16_t port) = 0;
  // Ends the server thread and closes every connection.
  virtual void Stop() = 0;
  // The port actually bound.
  virtual uint16_t GetPort() = 0;
  // Empty when no such connection exists.
  virtual std::shared_ptr<WriteTransportBase> CreateWriteTransport(ConnectionId id) = 0;
  virtual std::shared_ptr<SocketAddress> GetPeerAddress(ConnectionId id) = 0;
  virtual void Close(ConnectionId id) = 0;
  // Defaults: off, 60 s.
  virtual void SetHeartbeat(bool enabled, int64_t seconds) = 0;
  // Defaults: off, 120 s.
  virtual void SetTimeout(bool enabled, int64_t seconds) = 0;
};

class TcpServer : public ServerBase {
 public:
  TcpServer();
  ~TcpServer() override;

  void SetProcess(std::shared_ptr<ServerProcessBase> process) override;
  bool Start(const std::string& ip, uint16_t port) override;
  void Stop() override;
  uint16_t GetPort() override;
  std::shared_ptr<WriteTransportBase> CreateWriteTransport(ConnectionId id) override;
  std::shared_ptr<SocketAddress> GetPeerAddress(ConnectionId id) override;
  void Close(ConnectionId id) override;
  void SetHeartbeat(bool enabled, int64_t seconds) override;
  void SetTimeout(bool enabled, int64_t seconds) override;

 private:
  std::shared_ptr<TcpServerImpl> impl_;
};

}  // namespace Tessel::Socket
