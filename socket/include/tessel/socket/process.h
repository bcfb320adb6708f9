// The process plug-ins: what an endpoint does with connection events and
// messages. Endpoints call them on their own thread, with no lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/socket/transport.h"

namespace Tessel::Socket {

class ClientBase;
class ServerBase;

// A connection id is the accepted socket's handle.
using ConnectionId = uint64_t;

class ClientProcessBase {
 public:
  ClientProcessBase(std::shared_ptr<ReadTransportFactory> readFactory,
                    std::shared_ptr<WriteTransportFactory> writeFactory);
  virtual ~ClientProcessBase();

  virtual void OnMessage(const std::shared_ptr<ClientBase>& client,
                         const std::shared_ptr<ReadTransportBase>& transport) = 0;
  virtual void OnConnect(const std::shared_ptr<ClientBase>& client, bool succeeded) = 0;
  virtual void OnDisconnected(const std::shared_ptr<ClientBase>& client) = 0;
  virtual void OnHeartbeat(const std::shared_ptr<ClientBase>& client);

  const std::shared_ptr<ReadTransportFactory>& ReadFactory() const { return readFactory_; }
  const std::shared_ptr<WriteTransportFactory>& WriteFactory() const { return writeFactory_; }

 private:
  std::shared_ptr<ReadTransportFactory> readFactory_;
  std::shared_ptr<WriteTransportFactory> writeFactory_;
};

class ServerProcessBase {
 public:
  ServerProcessBase(std::shared_ptr<ReadTransportFactory> readFactory,
                    std::shared_ptr<WriteTransportFactory> writeFactory);
  virtual ~ServerProcessBase();

  virtual void OnMessage(ConnectionId id, const std::shared_ptr<ReadTransportBase>& transport) = 0;
  virtual void OnConnected(ConnectionId id) = 0;
  virtual void OnDisconnected(ConnectionId id) = 0;
  virtual void OnHeartbeat(ConnectionId id);

  const std::shared_ptr<ReadTransportFactory>& ReadFactory() const { return readFactory_; }
  const std::shared_ptr<WriteTransportFactory>& WriteFactory() const { return writeFactory_; }
  // The server this process is installed in; empty once it is gone.
  std::shared_ptr<ServerBase> Server() const { return server_.lock(); }
  void SetServer(const std::weak_ptr<ServerBase>& server) { server_ = server; }

 private:
  std::shared_ptr<ReadTransportFactory> readFactory_;
  std::shared_ptr<WriteTransportFactory> writeFactory_;
  std::weak_ptr<ServerBase> server_;
};

}  // namespace Tessel::Socket
