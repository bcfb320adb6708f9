// The framework's HTTP/WebSocket servers, one per "httpserver.<name>"
// section (ip, port, thread, node, certificate and privatekey for TLS). The
// application registers its handlers between Initialize and Start.
//
// Threading: the application calls Initialize, Start, Stop and Uninitialize
// one at a time; handlers are registered through GetInstance between
// Initialize and Start, and run on each server's workers (http_server.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

class HttpServerSystem : public Component::HttpServer, public Subsystem {
 public:
  const char* Name() const override { return "HttpServerSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override;
  // In name order. A server that cannot listen (address, port in use)
  // throws, and the ones after it are not started; one whose port was not a
  // port number is logged and skipped.
  void Start() override;
  void Stop() override;

  Http::HttpServer* GetInstance(const std::string& name) override;

 private:
  struct ServerContext;  // the settings of a server and the server

  std::map<std::string, std::shared_ptr<ServerContext>> contexts_;
};

}  // namespace Tessel
