// Plain TCP clients, one per "tcpclient.<name>" section (host, port). The
// application installs a process into a client before Start to use it.
//
// Threading: the lifecycle on the main thread; the clients it hands out from
// any thread (see Socket::TcpClient).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

class TcpClientSystem : public Subsystem, public Component::TcpClient {
 public:
  const char* Name() const override { return "TcpClientSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override;
  // Connects the clients in name order; a client without host or port, or
  // with a host that does not resolve, stops the ones after it.
  void Start() override;
  void Stop() override;

  Socket::TcpClient& GetTcpClient(const std::string& name) override;

 private:
  struct ClientContext {
    std::string name;
    std::string host;
    uint16_t port = 0;
    std::shared_ptr<Socket::TcpClient> client;
  };

  std::map<std::string, ClientContext> contexts_;
};

}  // namespace Tessel
