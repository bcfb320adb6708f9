// A client endpoint that keeps one outgoing connection on a worker thread of
// its own: it connects, reads, sends heartbeats, times out and reconnects,
// and reports every event to its process. Create it with std::make_shared.
//
// Writes through CreateWriteTransport never wait: what the socket does not
// take at once waits in a bounded queue that the worker sends on, and a
// connection whose queue would pass the send limit is closed (and
// reconnected when allowed), with a warning.
//
// Threading: every call may be made from any thread. The process's
// callbacks run on the worker; from there, Connect and Disconnect return at
// once and the worker carries out the change after the callback.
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
  // Stops the worker; returns once it has ended (unless called on it).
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
  // What may wait to be sent unless SetSendLimit says otherwise.
  static constexpr size_t kDefaultSendLimit = 32u << 20;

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
  // Bytes that may wait to be sent; at least the largest message the
  // process sends. Applies from the next connect.
  void SetSendLimit(size_t bytes);
  // Why the last connect attempt failed (the failing system call's error);
  // empty after a successful one.
  std::error_code LastError() const;

 private:
  std::shared_ptr<TcpClientImpl> impl_;
};

}  // namespace Tessel::Socket
