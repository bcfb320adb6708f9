/*
 * Builds the two compound lifecycle changes out of the basic steps, gives subsystems no options by
 * default, and holds the out-of-line destructors.
 */
#include "tessel/application/subsystem.h"

#include "tessel/application/component.h"

namespace Tessel {

Subsystem::~Subsystem() = default;

void Subsystem::Restart(Application& app) {
  Stop();
  Uninitialize();
  Initialize(app);
  Start();
}

// Neither stops nor starts anything itself, so a running subsystem needs Restart unless its own
// Uninitialize stops it.
void Subsystem::Reinitialize(Application& app) {
  Uninitialize();
  Initialize(app);
}

void Subsystem::DefineOptions(OptionSet&) {}

namespace Component {
MarlinReport::~MarlinReport() = default;
ThreadPool::~ThreadPool() = default;
Timer::~Timer() = default;
ApplicationSingleton::~ApplicationSingleton() = default;
MessageBus::~MessageBus() = default;
TcpClient::~TcpClient() = default;
RpcClient::~RpcClient() = default;
RpcServer::~RpcServer() = default;
Update::~Update() = default;
HttpServer::~HttpServer() = default;
CrowHttpServer::~CrowHttpServer() = default;
}  // namespace Component

}  // namespace Tessel
