/*
 * Keeps one RPC client and its subscription manager per configured name and connects them. A
 * client is connected either directly to a host and port or, when a node is named, each time
 * discovery reports that node. Initialize must build the contexts before Start connects them; Stop
 * ends polling and disconnects, and Uninitialize lets the clients go. The discovery callback and
 * the getters look contexts up by name, so contextsLock_ guards the map.
 */
#include "tessel/application/sub_system/rpc_client_system.h"

#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/rpc/auto_discover.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/subscribe.h"

namespace Tessel {

void RpcClientSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("rpcclient", names);
  MutexLock lock(contextsLock_);
  for (const std::string& name : names) {
    ConfigurationView view("rpcclient." + name, app.Config());
    ClientContext context;
    context.name = name;
    context.node = view.GetString("node", "");
    context.host = view.GetString("host", "127.0.0.1");
    // A port that cannot be read becomes 0, which StartClient takes as not configured.
    context.port = ReadPort(view, "RpcClient [" + name + "]").value_or(0);
    context.client = std::make_shared<Rpc::RpcClient>();
    context.client->SetReconnect(5, 4294967295u);
    context.subscribe = std::make_shared<Rpc::ClientSubscribeManager>(context.client);
    TESSEL_LOG(1) << "Initialize RpcClient [" << name << "] node:" << context.node
                  << " host:" << context.host << " port:" << context.port;
    contexts_[name] = std::move(context);
  }
}

void RpcClientSystem::Uninitialize() {
  std::map<std::string, ClientContext> dropped;
  {
    MutexLock lock(contextsLock_);
    // The contexts are swapped out so that the clients are let go after the lock, which OnDiscover
    // also takes.
    dropped.swap(contexts_);
  }
}

void RpcClientSystem::Start() {
  Rpc::AutoDiscover::Instance().StartPolling();
  std::vector<ClientContext*> contexts;
  {
    MutexLock lock(contextsLock_);
    // Only pointers are gathered under the lock. Connecting can take long, and a discovery
    // callback needs the same lock.
    for (auto& entry : contexts_) contexts.push_back(&entry.second);
  }
  // Contexts change only in Initialize and Uninitialize, on this thread.
  for (ClientContext* context : contexts) StartClient(*context);
}

void RpcClientSystem::StartClient(ClientContext& context) {
  const std::string& name = context.name;
  // A node takes precedence: with both a node and a port configured, the host and port are not
  // used.
  if (context.node.empty() && context.port == 0) {
    TESSEL_LOG(3) << "RpcClient [" << name << "] Config Illegal, Must Have node or port";
    return;
  }
  if (context.node.empty()) {
    const ConnectOutcome outcome = ResolveAndConnect(*context.client, context.host, context.port);
    if (!outcome.resolved) {
      TESSEL_LOG(3) << "RpcClient [" << name << "] host " << context.host << " Reslove Fail";
      return;
    }
    TESSEL_LOG(1) << "RpcClient [" << name << "] Connect address=" << context.host << ":"
                  << context.port << (outcome.connected ? " Success" : "Fail" + outcome.reason);
    return;
  }
  TESSEL_LOG(1) << "Start RpcClient [" << name << "] AutoDiscover node:" << context.node;
  Rpc::AutoDiscover::Instance().Discover(
      context.node, [this, name](const std::string& node, uint16_t port, Rpc::Protocol protocol) {
        OnDiscover(name, node, port, protocol);
      });
}

void RpcClientSystem::OnDiscover(const std::string& name, const std::string& node, uint16_t port,
                                 Rpc::Protocol protocol) {
  // A node registered without a protocol is accepted too; only one that states another protocol is
  // turned away.
  if (protocol != Rpc::Protocol::TesselRpc && protocol != Rpc::Protocol::None) {
    TESSEL_LOG(2) << "Discover non-Rpc node : " << node;
    return;
  }
  std::shared_ptr<Rpc::RpcClient> client;
  {
    MutexLock lock(contextsLock_);
    auto found = contexts_.find(name);
    if (found == contexts_.end()) return;
    // The shared pointer keeps the client alive while it reconnects without the lock.
    client = found->second.client;
  }
  // The node may have come back on another port, so the old connection is dropped before the new
  // one is made. Discovered nodes are reached on this machine; the configured host plays no part.
  client->Disconnect();
  const bool ok = client->Connect("127.0.0.1", port);
  TESSEL_LOG(1) << "Rpc Discover node:" << node << " port:" << port;
  TESSEL_LOG(1) << "RpcClient [" << name << "]  Connect 127.0.0.1:" << port
                << (ok ? " Success" : " Fail: " + client->LastError().message());
}

void RpcClientSystem::Stop() {
  // Polling ends first, so no discovery reconnects a client stopped below.
  Rpc::AutoDiscover::Instance().StopPolling();
  MutexLock lock(contextsLock_);
  for (auto& entry : contexts_) entry.second.client->Disconnect();
}

// The lock covers only the lookup. The reference stays valid as long as something owns the client,
// so callers must not keep it past Uninitialize.
Rpc::RpcClient& RpcClientSystem::GetRpcClient(const std::string& name) {
  MutexLock lock(contextsLock_);
  return *FindNamedInstance(contexts_, name, "RpcClient").client;
}

Rpc::ClientSubscribeManager& RpcClientSystem::GetRpcClientSubscribe(const std::string& name) {
  MutexLock lock(contextsLock_);
  return *FindNamedInstance(contexts_, name, "RpcClientSubscribe").subscribe;
}

}  // namespace Tessel
