// Web-framework servers, one per "crow_httpserver.<name>" section, on which
// the application adds routes with the framework's own interface (keys as
// for "httpserver"). Each is served on a thread of its own; a connection
// never waits for another, idle or not, so a browser that keeps its
// connection open holds up nobody.
//
// Threading: the application calls Initialize, Start, Stop and Uninitialize
// one at a time; routes are added through GetInstance between Initialize
// and Start. Each server listens on its thread "CrowHttpServerSystem-<name>"
// and runs route handlers on its connections' workers, several at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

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
  struct ServerContext;  // the settings of a server and what runs it

  bool StartServer(ServerContext& context);

  std::map<std::string, std::shared_ptr<ServerContext>> contexts_;
};

}  // namespace Tessel
