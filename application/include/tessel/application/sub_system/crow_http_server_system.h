// Web-framework servers, one per "crow_httpserver.<name>" section, on which
// the application adds routes with the framework's own interface (keys as
// for "httpserver"). Each is served on a thread of its own; a connection
// never waits for another, idle or not, so a browser that keeps its
// connection open holds up nobody.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

namespace Http {
class CrowConnections;
}

class CrowHttpServerSystem : public Component::CrowHttpServer, public Subsystem {
 public:
  ~CrowHttpServerSystem() override;
  const char* Name() const override { return "CrowHttpServerSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override;
  // In name order; a server that cannot listen or read its TLS files is
  // logged and skipped.
  void Start() override;
  // Stops every server and ends its connections, then joins every server
  // thread.
  void Stop() override;

  httplib::Server* GetInstance(const std::string& name) override;

 private:
  struct ServerContext {
    std::string name;
    uint32_t thread = 1;
    std::string ip;
    uint16_t port = 0;
    bool portValid = true;
    std::string node;
    std::string certificate;
    std::string privatekey;
    std::shared_ptr<httplib::Server> server;
    std::shared_ptr<Http::CrowConnections> connections;
    std::shared_ptr<std::thread> serverThread;
    std::atomic<bool> ended{false};
  };

  bool StartServer(ServerContext& context);

  std::map<std::string, std::shared_ptr<ServerContext>> contexts_;
};

}  // namespace Tessel
