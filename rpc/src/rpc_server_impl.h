// The state behind RpcServer, shared with the server's subscribe manager.
#pragma once

#include <memory>

#include "rpc_process.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/tcp_server.h"

namespace Tessel::Rpc {

class RpcServerImpl {
 public:
  RpcServerImpl(uint32_t threads, FrameLimits limits)
      : server_(std::make_shared<Socket::TcpServer>()),
        process_(std::make_shared<RpcServerProcess>(threads, limits)) {
    server_->SetTimeout(true, 120);
    server_->SetHeartbeat(true, 60);
    // Room for the largest frame while another still waits.
    server_->SetSendLimit(2 * limits.MaxFrame());
    server_->SetProcess(process_);
  }
  ~RpcServerImpl() {
    server_->Stop();
    server_->SetProcess(nullptr);
  }

  std::shared_ptr<Socket::TcpServer> server_;
  std::shared_ptr<RpcServerProcess> process_;
};

}  // namespace Tessel::Rpc
