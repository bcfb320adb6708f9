// A client endpoint that keeps one outgoing connection on a worker thread of
// its own: it connects, reads, sends heartbeats, times out and reconnects,
// and reports every event to its process. Create it with std::make_shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/socket/process.h"
#include "tessel/socket/socket_address.h"
#include "tessel/socket/transport.h"

namespace Tessel::Socket {

class ClientBaseImpl;
class TcpClientImpl;

class ClientBase : public std::enable_shared_from_this<ClientBase> {
 public:
  ClientBase();
  virtual ~ClientBase();
  ClientBase(const ClientBase&) = delete;
  ClientBase& operator=(const ClientBase&) = delete;

  void SetProcess(std::shared_ptr<ClientProcessBase> process);
  std::shared_ptr<ClientProcessBase> Process() const;

  // `host` is a dotted-quad address (see Resolve). True when the connection
  // is made or under way; the outcome reaches the process's OnConnect.
  virtual bool Connect(const std::string& host, uint16_t port) = 0;
  // Stops the worker; returns once it has ended.
  virtual void Disconnect() = 0;
  // Empty when there is no process or no socket.
  virtual std::shared_ptr<WriteTransportBase> CreateWriteTransport() = 0;
  virtual void SetHeartbeat(bool enabled, int64_t seconds) = 0;
  virtual void SetTimeout(bool enabled, int64_t seconds) = 0;
  virtual std::shared_ptr<SocketAddress> GetLocalAddress() = 0;

 private:
  std::unique_ptr<ClientBaseImpl> impl_;
};

class TcpClient : public ClientBase {
 public:
  explicit TcpClient(bool nonBlocking = true);
  ~TcpClient() override;

  bool Connect(const std::string& host, uint16_t port) override;
  void Disconnect() override;
  std::shared_ptr<WriteTransportBase> CreateWriteTransport() override;
  // Defaults: off, 60 s.
  void SetHeartbeat(bool enabled, int64_t seconds) override;
  // Defaults: off, 120 s.
  void SetTimeout(bool enabled, int64_t seconds) override;
  std::shared_ptr<SocketAddress> GetLocalAddress() override;
  // After a lost connection, up to `maxAttempts` attempts `seconds` apart
  // (default 10 s, 0 attempts: no reconnecting). A connect resets the count.
  void SetReconnect(int64_t seconds, uint32_t maxAttempts);

 private:
  std::shared_ptr<TcpClientImpl> impl_;
};

}  // namespace Tessel::Socket
