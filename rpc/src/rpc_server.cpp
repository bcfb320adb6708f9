/*
 * Forwards each public server operation to a shared implementation object, which joins a TCP
 * server to the process that serves requests and tracks the calls made to connected clients.
 */
#include "tessel/rpc/rpc_server.h"

#include "rpc_server_impl.h"

namespace Tessel::Rpc {

RpcServer::RpcServer(uint32_t threads, FrameLimits limits)
    : impl_(std::make_shared<RpcServerImpl>(threads, limits)) {}

// Stopping is left to the implementation's destructor, which runs when the last reference to it
// goes.
RpcServer::~RpcServer() = default;

bool RpcServer::Start(const std::string& ip, uint16_t port) {
  return impl_->server_->Start(ip, port);
}

void RpcServer::Stop() { impl_->server_->Stop(); }

uint16_t RpcServer::GetPort() { return impl_->server_->GetPort(); }

std::error_code RpcServer::LastError() const { return impl_->server_->LastError(); }

void RpcServer::RegisterHandler(const std::string& method, Handler handler) {
  impl_->process_->Handlers().RegisterHandler(method, std::move(handler));
}

RpcStatus RpcServer::CallAsync(uint64_t connection, const std::string& method,
                               const std::string& payload, ResultCallback callback) {
  auto transport = impl_->server_->CreateWriteTransport(connection);
  // Without a transport nothing is sent and the callback is not run; the status is the only
  // report. The server's subscribe manager drops the connection's subscriptions when it sees
  // SendFailed.
  if (!transport) return RpcStatus::SendFailed;
  return impl_->process_->Calls().CallAsync(connection, transport, method, payload,
                                            std::move(callback));
}

void RpcServer::SetDisconnectObserver(std::function<void(uint64_t)> observer) {
  impl_->process_->SetDisconnectObserver(std::move(observer));
}

}  // namespace Tessel::Rpc
