// RPC servers, one per "rpcserver.<name>" section (ip, port, thread), each
// announced under its "node" name once listening.
#pragma once

#include <cstdint>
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
  struct ServerContext {
    std::string name;
    uint32_t thread = 1;
    std::string ip;
    uint16_t port = 0;
    bool portValid = true;
    std::string node;
    std::shared_ptr<Rpc::RpcServer> server;
    std::shared_ptr<Rpc::ServerSubscribeManager> subscribe;
  };

  std::map<std::string, ServerContext> contexts_;
};

}  // namespace Tessel
