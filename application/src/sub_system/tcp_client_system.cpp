/*
 * Keeps one TCP client per configured name, from its settings to its connection. Initialize
 * creates the clients, Start resolves their hosts and connects them, Stop disconnects them and
 * Uninitialize lets them go. No lock guards the contexts, so these calls must not overlap each
 * other or the getter.
 */
#include "tessel/application/sub_system/tcp_client_system.h"

#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/socket/tcp_client.h"

namespace Tessel {

void TcpClientSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("tcpclient", names);
  for (const std::string& name : names) {
    ConfigurationView view("tcpclient." + name, app.Config());
    ClientContext context;
    context.name = name;
    context.host = view.GetString("host", "");
    // An unreadable port becomes 0, which Start reports as an illegal configuration.
    context.port = ReadPort(view, "TcpClient [" + name + "]").value_or(0);
    context.client = std::make_shared<Socket::TcpClient>(true);
    context.client->SetReconnect(5, 4294967295u);
    TESSEL_LOG(1) << "Initialize TcpClient [" << name << "] host:" << context.host
                  << " port:" << context.port;
    // Initialising again replaces the context of the same name, and with it the client that
    // earlier references pointed to.
    contexts_[name] = std::move(context);
  }
}

void TcpClientSystem::Uninitialize() { contexts_.clear(); }

void TcpClientSystem::Start() {
  for (auto& [name, context] : contexts_) {
    if (context.port == 0 || context.host.empty()) {
      TESSEL_LOG(3) << "TcpClient [" << name << "] Config Illegal, Must Have host and port";
      return;
    }
    const ConnectOutcome outcome = ResolveAndConnect(*context.client, context.host, context.port);
    if (!outcome.resolved) {
      TESSEL_LOG(3) << "TcpClient [" << name << "] host " << context.host << " Reslove Fail";
      return;
    }
    TESSEL_LOG(1) << "TcpClient [" << name << "] Connect address=" << context.host << ":"
                  << context.port << (outcome.connected ? " Success" : "Fail" + outcome.reason);
  }
}

void TcpClientSystem::Stop() {
  for (auto& entry : contexts_) entry.second.client->Disconnect();
}

// The reference is valid only while the context exists, so it must not be kept past Uninitialize.
Socket::TcpClient& TcpClientSystem::GetTcpClient(const std::string& name) {
  return *FindNamedInstance(contexts_, name, "TcpClient").client;
}

}  // namespace Tessel
