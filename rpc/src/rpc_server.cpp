#include "tessel/rpc/rpc_server.h"

#include "rpc_process.h"
#include "tessel/socket/tcp_server.h"

namespace Tessel::Rpc {

class RpcServerImpl {
 public:
  RpcServerImpl(uint32_t threads, FrameLimits limits)
      : server_(std::make_shared<Socket::TcpServer>()),
        process_(std::make_shared<RpcServerProcess>(threads, limits)) {
    server_->SetTimeout(true, 120);
    server_->SetHeartbeat(true, 60);
    server_->SetProcess(process_);
  }
  ~RpcServerImpl() {
    server_->Stop();
    server_->SetProcess(nullptr);
  }

  std::shared_ptr<Socket::TcpServer> server_;
  std::shared_ptr<RpcServerProcess> process_;
};

RpcServer::RpcServer(uint32_t threads, FrameLimits limits)
    : impl_(std::make_shared<RpcServerImpl>(threads, limits)) {}

RpcServer::~RpcServer() = default;

bool RpcServer::Start(const std::string& ip, uint16_t port) {
  return impl_->server_->Start(ip, port);
}

void RpcServer::Stop() { impl_->server_->Stop(); }

uint16_t RpcServer::GetPort() { return impl_->server_->GetPort(); }

void RpcServer::RegisterHandler(const std::string& method, Handler handler) {
  impl_->process_->Handlers().RegisterHandler(method, std::move(handler));
}

RpcStatus RpcServer::CallAsync(uint64_t connection, const std::string& method,
                               const std::string& payload, ResultCallback callback) {
  auto transport = impl_->server_->CreateWriteTransport(connection);
  if (!transport) return RpcStatus::SendFailed;
  return impl_->process_->Calls().CallAsync(connection, transport, method, payload,
                                            std::move(callback));
}

void RpcServer::SetDisconnectObserver(std::function<void(uint64_t)> observer) {
  impl_->process_->SetDisconnectObserver(std::move(observer));
}

}  // namespace Tessel::Rpc
