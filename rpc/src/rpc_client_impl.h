// The state behind RpcClient, shared with the client's subscribe manager.
//
// Threading: every member function from any thread; the observer runs
// without the lock.
#pragma once

#include <functional>
#include <memory>

#include "rpc_process.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/socket/tcp_client.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {

class RpcClientImpl : public std::enable_shared_from_this<RpcClientImpl> {
 public:
  explicit RpcClientImpl(FrameLimits limits)
      : client_(std::make_shared<Socket::TcpClient>(true)),
        process_(std::make_shared<RpcClientProcess>(limits)) {
    client_->SetTimeout(true, 120);
    client_->SetHeartbeat(true, 60);
    // Room for the largest frame while another still waits.
    client_->SetSendLimit(2 * limits.MaxFrame());
    client_->SetProcess(process_);
  }

  // Separate from construction: the observer holds only a weak reference.
  void Attach() {
    process_->SetConnectObserver([weak = weak_from_this()](bool succeeded) {
      if (auto self = weak.lock()) self->OnConnect(succeeded);
    });
  }

  void OnConnect(bool succeeded) {
    std::shared_ptr<std::function<void()>> observer;
    {
      MutexLock lock(lock_);
      observer = connectedObserver_;
    }
    if (succeeded && observer) (*observer)();
  }

  void SetConnectedObserver(std::function<void()> observer) {
    auto shared = observer ? std::make_shared<std::function<void()>>(std::move(observer)) : nullptr;
    MutexLock lock(lock_);
    connectedObserver_ = std::move(shared);
  }

  std::shared_ptr<Socket::TcpClient> client_;
  std::shared_ptr<RpcClientProcess> process_;
  Mutex lock_;
  std::shared_ptr<std::function<void()>> connectedObserver_ TESSEL_GUARDED_BY(lock_);
};

}  // namespace Tessel::Rpc
