/*
 * Forwards each public client operation to a shared implementation object, which joins a TCP
 * client to the process that decodes its frames, serves requests and matches responses to calls.
 */
#include "tessel/rpc/rpc_client.h"

#include "rpc_client_impl.h"

namespace Tessel::Rpc {

RpcClient::RpcClient(FrameLimits limits) : impl_(std::make_shared<RpcClientImpl>(limits)) {
  // The observer set here captures weak_from_this, which is empty until make_shared has returned,
  // so this cannot move into the implementation's constructor.
  impl_->Attach();
}

RpcClient::~RpcClient() { impl_->client_->Disconnect(); }

bool RpcClient::Connect(const std::string& host, uint16_t port) {
  return impl_->client_->Connect(host, port);
}

void RpcClient::Disconnect() { impl_->client_->Disconnect(); }

void RpcClient::SetReconnect(int64_t seconds, uint32_t maxAttempts) {
  impl_->client_->SetReconnect(seconds, maxAttempts);
}

std::error_code RpcClient::LastError() const { return impl_->client_->LastError(); }

RpcStatus RpcClient::Call(const std::string& method, const std::string& payload,
                          std::string& result, int64_t timeoutSeconds) {
  // The client has one connection, so its calls are filed under number 0, the same number its
  // process passes for responses and closures.
  return impl_->process_->Calls().CallSync(0, impl_->client_->CreateWriteTransport(), method,
                                           payload, result, timeoutSeconds);
}

void RpcClient::RegisterHandler(const std::string& method, Handler handler) {
  impl_->process_->Handlers().RegisterHandler(method, std::move(handler));
}

void RpcClient::SetConnectedObserver(std::function<void()> observer) {
  impl_->SetConnectedObserver(std::move(observer));
}

}  // namespace Tessel::Rpc
