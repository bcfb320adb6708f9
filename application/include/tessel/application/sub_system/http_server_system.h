// The framework's HTTP/WebSocket servers, one per "httpserver.<name>"
// section (ip, port, thread, node, certificate and privatekey for TLS). The
// application registers its handlers between Initialize and Start.
#pragma once

#include <cstdint>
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
  struct ServerContext {
    std::string name;
    uint32_t thread = 1;
    std::string ip;
    uint16_t port = 0;
    bool portValid = true;
    std::string node;
    std::string certificate;
    std::string privatekey;
    std::shared_ptr<Http::HttpServer> server;
  };

  std::map<std::string, std::shared_ptr<ServerContext>> contexts_;
};

}  // namespace Tessel
