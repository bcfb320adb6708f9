// RPC clients, one per "rpcclient.<name>" section: connected to host:port,
// or to the local server announced under "node" once discovery finds it.
// Discovery polling starts in every application.
//
// Threading: the subsystem calls on the main thread; GetRpcClient and
// GetRpcClientSubscribe from any thread. A discovered node reconnects its
// client on the discovery thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

namespace Rpc {
enum class Protocol;
}

class RpcClientSystem : public Subsystem, public Component::RpcClient {
 public:
  const char* Name() const override { return "RpcClientSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override;
  void Start() override;
  void Stop() override;

  Rpc::RpcClient& GetRpcClient(const std::string& name) override;
  Rpc::ClientSubscribeManager& GetRpcClientSubscribe(const std::string& name) override;

 private:
  struct ClientContext {
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::string node;
    std::shared_ptr<Rpc::RpcClient> client;
    std::shared_ptr<Rpc::ClientSubscribeManager> subscribe;
  };

  void StartClient(ClientContext& context);
  // Runs on the discovery thread (or the one that asked to discover).
  void OnDiscover(const std::string& name, const std::string& node, uint16_t port,
                  Rpc::Protocol protocol);

  Mutex contextsLock_;
  std::map<std::string, ClientContext> contexts_ TESSEL_GUARDED_BY(contextsLock_);
};

}  // namespace Tessel
