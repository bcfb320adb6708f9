/*
 * Runs a group of HTTP and HTTPS servers, one for each name below "crow_httpserver" in the
 * configuration. Initialize reads the settings and makes the server objects without opening a
 * port; Start binds each port and gives each server a listening thread. Stop ends connections and
 * threads but keeps the contexts, which Uninitialize then drops. A server that cannot start is
 * logged and skipped, so the others still run.
 */
#include "tessel/application/sub_system/crow_http_server_system.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sub_system/endpoint_settings.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/foundation/thread/thread_name.h"
#include "tessel/http/crow_server.h"
#include "tessel/rpc/auto_discover.h"

namespace Tessel {
namespace {

// Bounds the wait in StartServer, so that a server that neither runs nor ends cannot hold up Start
// forever.
constexpr std::chrono::seconds kStartBound{10};

const char* Kind(bool tls) { return tls ? "CrowHttpsServer" : "CrowHttpServer"; }

}  // namespace

struct CrowHttpServerSystem::ServerContext : TlsServerSettings {
  std::shared_ptr<httplib::Server> server;
  std::shared_ptr<Http::CrowConnections> connections;
  std::shared_ptr<std::thread> serverThread;
  // The server thread sets this through a plain pointer, so the context must outlive the thread;
  // Uninitialize joins the threads before it clears the contexts.
  std::atomic<bool> ended{false};
};

void CrowHttpServerSystem::Initialize(Application& app) {
  std::vector<std::string> names;
  app.Config().Keys("crow_httpserver", names);
  for (const std::string& name : names) {
    if (contexts_.count(name)) continue;  // the first keeps its place
    auto context = std::make_shared<ServerContext>();
    context->name = name;
    ConfigurationView view("crow_httpserver." + name, app.Config());
    ReadServerSettings(view, "CrowHttpServer [" + name + "]", *context);
    const bool tls = UsesTls(*context);
    // The TLS files go to the server as it is made, so that routes can be
    // added to the one object from Initialize on.
    Http::CrowServer made =
        Http::MakeCrowServer(context->thread, context->certificate, context->privatekey);
    context->server = std::move(made.server);
    context->connections = std::move(made.connections);
    contexts_[name] = context;
    TESSEL_LOG(1) << "Initialize " << Kind(tls) << " [" << name << "] node:" << context->node
                  << " ip:" << context->ip << " port:" << context->port
                  << " thread:" << context->thread;
  }
}

void CrowHttpServerSystem::Uninitialize() {
  Stop();
  contexts_.clear();
}

bool CrowHttpServerSystem::StartServer(ServerContext& context) {
  if (!context.portValid || !context.server->is_valid()) return false;  // e.g. TLS files unreadable
  // Bound here, so that a port in use is known before anything waits.
  int port = context.port;
  // Port 0 lets the system pick a free port. On either path a failed bind leaves a port that is
  // not positive, which the check below catches.
  if (port == 0) {
    port = context.server->bind_to_any_port(context.ip);
  } else if (!context.server->bind_to_port(context.ip, port)) {
    port = -1;
  }
  if (port <= 0) return false;
  context.connections->WidenBacklog();
  // Stores the port really bound in place of a configured 0, because Start logs and registers this
  // field.
  context.port = static_cast<uint16_t>(port);
  // Must come before the thread starts: set later, it could overwrite the true of a thread that
  // has already finished.
  context.ended = false;
  auto server = context.server;
  auto* ended = &context.ended;
  const std::string threadName = "CrowHttpServerSystem-" + context.name;
  context.serverThread = std::make_shared<std::thread>([server, ended, threadName] {
    SetThreadName(threadName);
    server->listen_after_bind();
    *ended = true;
  });
  // A stop before the server runs would be lost: wait until it runs.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  // When listening fails at once, is_running may never be seen as true; the ended flag then breaks
  // the wait and makes the result false.
  while (!server->is_running() && !context.ended) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !context.ended;
}

void CrowHttpServerSystem::Start() {
  for (auto& [name, context] : contexts_) {
    const bool tls = UsesTls(*context);
    if (!StartServer(*context)) {
      TESSEL_LOG(3) << "Start " << Kind(tls) << " [" << name << "] node:" << context->node
                    << " address=" << context->ip << ":" << context->port
                    << " thread:" << context->thread << " Fail";
      continue;
    }
    // Registration follows the bind, so that what is announced is a port that listens. A server
    // without a node name is not announced.
    if (!context->node.empty()) {
      Rpc::AutoDiscover::Instance().Register(context->node, context->port,
                                             tls ? Rpc::Protocol::Https : Rpc::Protocol::Http);
    }
    TESSEL_LOG(1) << "Start " << Kind(tls) << " [" << name << "] node:" << context->node
                  << " address=" << context->ip << ":" << context->port
                  << " thread:" << context->thread;
  }
}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined before the contexts go.
CrowHttpServerSystem::~CrowHttpServerSystem() { Stop(); }

// Works in two passes: every running server is told to stop before the first join, so the servers
// wind down together and not one after another. A context without a thread is passed over, which
// makes a repeated call harmless, as when the destructor follows Uninitialize.
void CrowHttpServerSystem::Stop() {
  for (auto& entry : contexts_) {
    if (!entry.second->serverThread) continue;
    entry.second->connections->CloseAll();  // kept-alive and trickling clients too
    entry.second->server->stop();
  }
  for (auto& entry : contexts_) {
    auto& context = *entry.second;
    if (!context.serverThread || !context.serverThread->joinable()) continue;
    context.serverThread->join();
    context.serverThread.reset();
  }
}

// The pointer is borrowed: the context owns the server, so callers must not delete it or use it
// after Uninitialize.
httplib::Server* CrowHttpServerSystem::GetInstance(const std::string& name) {
  return FindNamedInstance(contexts_, name, "CrowHttpServer")->server.get();
}

}  // namespace Tessel
