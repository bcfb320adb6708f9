// The interfaces through which code reaches the application's services.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace Tessel {

class MarlinInstance;

namespace Socket {
class TcpClient;
}
namespace Rpc {
class RpcClient;
class RpcServer;
class ClientSubscribeManager;
class ServerSubscribeManager;
}  // namespace Rpc

namespace Component {

class MarlinReport {
 public:
  virtual ~MarlinReport();
  // The named telemetry instance; "" gives the first by name.
  // NotFoundException "MarlinInstance [<name>] not found" otherwise.
  virtual MarlinInstance* GetInstance(const std::string& name) = 0;
};

class ThreadPool {
 public:
  virtual ~ThreadPool();
  // Runs the task on the shared pool; its exceptions are dropped.
  virtual void Post(std::function<void()> task) = 0;
};

class Timer {
 public:
  virtual ~Timer();
  virtual void AddRelative(const std::string& name, std::function<void()> callback,
                           int64_t intervalNs, bool once, bool fixedRate) = 0;
  virtual bool AddAbsolute(const std::string& name, std::function<void()> callback,
                           const std::tm& time) = 0;
  virtual void RemoveRelative(const std::string& name) = 0;
  virtual void RemoveAbsolute(const std::string& name) = 0;
};

// Named instances: "" gives the first by name; NotFoundException
// "<kind> [<name>] not found" otherwise. The subsystem keeps ownership.
class TcpClient {
 public:
  virtual ~TcpClient();
  virtual Socket::TcpClient& GetTcpClient(const std::string& name) = 0;
};

class RpcClient {
 public:
  virtual ~RpcClient();
  virtual Rpc::RpcClient& GetRpcClient(const std::string& name) = 0;
  virtual Rpc::ClientSubscribeManager& GetRpcClientSubscribe(const std::string& name) = 0;
};

class RpcServer {
 public:
  virtual ~RpcServer();
  virtual Rpc::RpcServer& GetRpcServer(const std::string& name) = 0;
  virtual Rpc::ServerSubscribeManager& GetRpcServerSubscribe(const std::string& name) = 0;
};

}  // namespace Component
}  // namespace Tessel
