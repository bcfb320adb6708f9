// A server endpoint that accepts and serves every connection on one thread,
// with heartbeat and time-out sweeps. Create it with std::make_shared.
//
// Each connection has a bounded queue for what its peer has not taken yet:
// writes through CreateWriteTransport never wait, the server thread sends
// the rest when the socket is writable, and a connection whose queue would
// pass the send limit is closed as a slow consumer, with a warning naming
// the peer.
//
// Threading: every call may be made from any thread, those of its own
// process included. The process's callbacks run on the server thread (see
// process.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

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
  // Stops reading the connection and closes it once what waits to be sent
  // has gone out (a few seconds at most); later writes fail.
  virtual void Close(ConnectionId id) = 0;
  // Defaults: off, 60 s.
  virtual void SetHeartbeat(bool enabled, int64_t seconds) = 0;
  // Defaults: off, 120 s.
  virtual void SetTimeout(bool enabled, int64_t seconds) = 0;
};

class TcpServer : public ServerBase {
 public:
  // What may wait to be sent on one connection unless SetSendLimit says
  // otherwise.
  static constexpr size_t kDefaultSendLimit = 32u << 20;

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

  // Bytes that may wait on one connection; at least the largest message
  // the process sends. Applies to connections accepted afterwards.
  void SetSendLimit(size_t bytes);
  // Why the last Start failed (the failing system call's error).
  std::error_code LastError() const;

 private:
  std::shared_ptr<TcpServerImpl> impl_;
};

}  // namespace Tessel::Socket
