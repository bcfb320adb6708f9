#include "tessel/application/sub_system/rpc_server_system.h"

#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/rpc/auto_discover.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/rpc/subscribe.h"

namespace Tessel {

void RpcServerSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("rpcserver", names);
  for (const std::string& name : names) {
    ConfigurationView view("rpcserver." + name, app.Config());
    ServerContext context;
    context.name = name;
    context.node = view.GetString("node", "");
    context.ip = view.GetString("ip", "127.0.0.1");
    auto port = ReadPort(view, "RpcServer [" + name + "]");
    context.port = port.value_or(0);
    context.portValid = port.has_value();
    context.thread = view.GetUInt("thread", 1);
    context.server = std::make_shared<Rpc::RpcServer>(context.thread);
    context.subscribe = std::make_shared<Rpc::ServerSubscribeManager>(context.server);
    TESSEL_LOG(1) << "Initialize RpcServer [" << name << "] node:" << context.node
                  << " ip:" << context.ip << " port:" << context.port
                  << " thread:" << context.thread;
    contexts_[name] = std::move(context);
  }
}

void RpcServerSystem::Uninitialize() { contexts_.clear(); }

void RpcServerSystem::Start() {
  for (auto& [name, context] : contexts_) {
    const bool ok = context.portValid && context.server->Start(context.ip, context.port);
    if (ok) {
      context.port = context.server->GetPort();
      if (!context.node.empty()) {
        Rpc::AutoDiscover::Instance().Register(context.node, context.port,
                                               Rpc::Protocol::TesselRpc);
      }
    }
    TESSEL_LOG(1) << "Start RpcServer [" << name << "] node:" << context.node
                  << " address=" << context.ip << ":" << context.port
                  << " thread:" << context.thread << (ok ? " Success" : "Fail");
  }
}

void RpcServerSystem::Stop() {
  for (auto& entry : contexts_) entry.second.server->Stop();
}

Rpc::RpcServer& RpcServerSystem::GetRpcServer(const std::string& name) {
  return *FindNamedInstance(contexts_, name, "RpcServer").server;
}

Rpc::ServerSubscribeManager& RpcServerSystem::GetRpcServerSubscribe(const std::string& name) {
  return *FindNamedInstance(contexts_, name, "RpcServerSubscribe").subscribe;
}

}  // namespace Tessel
