// The process plug-ins: what an endpoint does with connection events and
// messages.
//
// Threading: a client endpoint calls its process on the client's worker
// thread, a server endpoint on its server thread (Close and Stop report
// OnDisconnected on the thread that called them), always with no lock held,
// one call at a time per endpoint. A callback must not wait for the peer: it
// runs where the endpoint reads.
#pragma once

#include <cstdint>
#include <memory>

#include "tessel/socket/transport.h"

namespace Tessel::Socket {

class ClientBase;
class ServerBase;

// A connection's id: never 0, and never used twice in one process, so
// nothing meant for a closed connection reaches a later one.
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
  // The peer has finished sending: nothing more is read from the connection,
  // which stays open for what is still to be written. False (the default)
  // lets the server close it once what waits has gone out; true means the
  // process still owes answers and closes it itself (Close) once they are
  // written.
  virtual bool OnPeerFinished(ConnectionId id);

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
