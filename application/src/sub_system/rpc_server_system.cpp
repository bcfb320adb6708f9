/*
 * Runs the configured RPC servers and announces those with a node name for discovery. Initialize
 * reads the settings of each name and builds a server with its subscription manager; Start opens
 * the servers and registers the ports they really listen on. A server that fails to start is
 * logged and the others still start. No lock guards the contexts, so setting up and tearing down
 * must not overlap the getters.
 */
#include "tessel/application/sub_system/rpc_server_system.h"

#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/rpc/auto_discover.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/rpc/subscribe.h"

namespace Tessel {

// The settings as read from the configuration, together with the objects built from them. The port
// is replaced by the actual one once the server runs.
struct RpcServerSystem::ServerContext : ServerSettings {
  std::shared_ptr<Rpc::RpcServer> server;
  std::shared_ptr<Rpc::ServerSubscribeManager> subscribe;
};

void RpcServerSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("rpcserver", names);
  for (const std::string& name : names) {
    ConfigurationView view("rpcserver." + name, app.Config());
    auto context = std::make_shared<ServerContext>();
    context->name = name;
    // The settings must be read first, since the server is constructed with the thread value from
    // them.
    ReadServerSettings(view, "RpcServer [" + name + "]", *context);
    context->server = std::make_shared<Rpc::RpcServer>(context->thread);
    context->subscribe = std::make_shared<Rpc::ServerSubscribeManager>(context->server);
    TESSEL_LOG(1) << "Initialize RpcServer [" << name << "] node:" << context->node
                  << " ip:" << context->ip << " port:" << context->port
                  << " thread:" << context->thread;
    contexts_[name] = std::move(context);
  }
}

void RpcServerSystem::Uninitialize() { contexts_.clear(); }

void RpcServerSystem::Start() {
  for (auto& [name, entry] : contexts_) {
    ServerContext& context = *entry;
    // Without a valid port the server is not asked to start, so its LastError would say nothing
    // about the cause; the message below is chosen accordingly.
    const bool ok = context.portValid && context.server->Start(context.ip, context.port);
    std::string failure;
    if (!ok) {
      failure = context.portValid ? ": " + context.server->LastError().message()
                                  : ": no valid port configured";
    }
    // Stays true for a server that failed to start or has no node, so the warning below appears
    // only when a registration was tried and refused.
    bool announced = true;
    if (ok) {
      // Read back from the running server, so that discovery and the log name the port in use.
      // Registering comes after the start, because clients may connect as soon as they find the
      // node.
      context.port = context.server->GetPort();
      if (!context.node.empty()) {
        announced = Rpc::AutoDiscover::Instance().Register(context.node, context.port,
                                                           Rpc::Protocol::TesselRpc);
      }
    }
    TESSEL_LOG(1) << "Start RpcServer [" << name << "] node:" << context.node
                  << " address=" << context.ip << ":" << context.port
                  << " thread:" << context.thread << (ok ? " Success" : "Fail" + failure);
    if (!announced) {
      TESSEL_LOG(2) << "RpcServer [" << name << "] node:" << context.node
                    << " is not announced: no registry store could be written, so clients "
                       "looking for the node will not find it";
    }
  }
}

void RpcServerSystem::Stop() {
  for (auto& entry : contexts_) entry.second->server->Stop();
}

// The reference is valid until Uninitialize, or a new Initialize with the same name, drops the
// context.
Rpc::RpcServer& RpcServerSystem::GetRpcServer(const std::string& name) {
  return *FindNamedInstance(contexts_, name, "RpcServer")->server;
}

Rpc::ServerSubscribeManager& RpcServerSystem::GetRpcServerSubscribe(const std::string& name) {
  return *FindNamedInstance(contexts_, name, "RpcServerSubscribe")->subscribe;
}

}  // namespace Tessel
