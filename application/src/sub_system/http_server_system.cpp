/*
 * Turns every section under "httpserver" into a named HTTP or HTTPS server and takes them all
 * through the application's phases. Initialize reads the settings into contexts and creates the
 * servers, but starts none. Start gives each server its certificate and address, starts it and
 * registers it for discovery. Stop ends the servers but keeps their contexts, and Uninitialize
 * lets the contexts go, so Initialize has to come first and Uninitialize last.
 */
#include "tessel/application/sub_system/http_server_system.h"

#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/http/http_server.h"
#include "tessel/rpc/auto_discover.h"

namespace Tessel {

struct HttpServerSystem::ServerContext : TlsServerSettings {
  std::shared_ptr<Http::HttpServer> server;
};

void HttpServerSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("httpserver", names);
  for (const std::string& name : names) {
    if (contexts_.count(name)) continue;  // the first keeps its place
    auto context = std::make_shared<ServerContext>();
    context->name = name;
    context->server = std::make_shared<Http::HttpServer>();
    ConfigurationView view("httpserver." + name, app.Config());
    ReadServerSettings(view, "HttpServer [" + name + "]", *context);
    contexts_[name] = context;
    TESSEL_LOG(1) << "Initialize " << (UsesTls(*context) ? "HttpsServer" : "HttpServer") << " ["
                  << name << "] node:" << context->node << " ip:" << context->ip
                  << " port:" << context->port << " thread:" << context->thread;
  }
}

void HttpServerSystem::Uninitialize() { contexts_.clear(); }

void HttpServerSystem::Start() {
  for (auto& [name, context] : contexts_) {
    const bool tls = UsesTls(*context);
    // ReadPort turns a configured 70000 into no value, which is stored as port 0 with portValid
    // false; without this check the server would be started on port 0.
    if (!context->portValid) {  // said at Initialize; the others still start
      TESSEL_LOG(3) << "Start " << (tls ? "HttpsServer" : "HttpServer") << " [" << name
                    << "] node:" << context->node << " address=" << context->ip << ":"
                    << context->port << " thread:" << context->thread << " Fail";
      continue;
    }
    // The certificate and the address have to be in place before Start.
    if (tls) context->server->SetCertificate(context->certificate, context->privatekey);
    context->server->SetAddress(context->ip, context->port);
    context->server->Start(context->thread);
    // Read back because the configured port may be 0, the default; discovery and the log below
    // then get the port the server reports.
    context->port = context->server->GetPort();
    if (!context->node.empty()) {
      Rpc::AutoDiscover::Instance().Register(context->node, context->port,
                                             tls ? Rpc::Protocol::Https : Rpc::Protocol::Http);
    }
    TESSEL_LOG(1) << "Start " << (tls ? "HttpsServer" : "HttpServer") << " [" << name
                  << "] node:" << context->node << " address=" << context->ip << ":"
                  << context->port << " thread:" << context->thread;
  }
}

void HttpServerSystem::Stop() {
  for (auto& entry : contexts_) entry.second->server->Stop();
}

Http::HttpServer* HttpServerSystem::GetInstance(const std::string& name) {
  // The context owns the server, so callers only borrow this pointer and must drop it before
  // Uninitialize.
  return FindNamedInstance(contexts_, name, "HttpServer")->server.get();
}

}  // namespace Tessel
