// RPC servers, one per "rpcserver.<name>" section (ip, port, thread), each
// announced under its "node" name once listening.
//
// Threading: the application calls Initialize, Start, Stop and Uninitialize
// one at a time; the servers GetRpcServer and GetRpcServerSubscribe return
// may be used from any thread (rpc_server.h) until Uninitialize.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

class RpcServerSystem : public Subsystem, public Component::RpcServer {
 public:
  const char* Name() const override { return "RpcServerSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override;
  void Start() override;
  void Stop() override;

  Rpc::RpcServer& GetRpcServer(const std::string& name) override;
  Rpc::ServerSubscribeManager& GetRpcServerSubscribe(const std::string& name) override;

 private:
  struct ServerContext;  // the settings of a server and the server

  std::map<std::string, std::shared_ptr<ServerContext>> contexts_;
};

}  // namespace Tessel
