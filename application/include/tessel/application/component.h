// The interfaces through which code reaches the application's services.
//
// Threading: each interface may be used from any thread unless it says
// otherwise; none calls back into the caller under a lock of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "tessel/foundation/string/any.h"

namespace httplib {
class Server;
}

namespace Tessel {

class MarlinInstance;

namespace Socket {
class TcpClient;
}
namespace Http {
class HttpServer;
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

class ApplicationSingleton {
 public:
  virtual ~ApplicationSingleton();
  // Both take effect only when set before the subsystems are initialised
  // (for instance in OnAfterLoadConfiguration).
  // Called in a second instance before it ends; false lets it run on.
  virtual void SetDuplicateHandler(std::function<bool()> handler) = 0;
  // Called in the first instance, on a thread of its own, whenever another
  // one starts.
  virtual void SetActivateHandler(std::function<void()> handler) = 0;
};

// An in-process bus: handlers subscribe to a message id or to an (id,
// sub-id) pair and get both values of every message published to it.
class MessageBus {
 public:
  using Handler = std::function<void(Any a, Any b)>;
  using TimeoutHandler = std::function<void(int id, Any a, Any b)>;
  using PairTimeoutHandler = std::function<void(int id, int subId, Any a, Any b)>;

  virtual ~MessageBus();
  // Subscription numbers start at 1 and are never reused.
  virtual int Subscribe(int id, Handler handler) = 0;
  virtual int Subscribe(int id, int subId, Handler handler) = 0;
  virtual void Unsubscribe(int number) = 0;
  virtual void UnsubscribeAll(int id) = 0;
  virtual void UnsubscribeAll(int id, int subId) = 0;
  virtual void Clear() = 0;
  // On the calling thread, in subscription order; a handler that throws
  // ends the delivery.
  virtual void Publish(int id, Any a, Any b) = 0;
  virtual void Publish(int id, int subId, Any a, Any b) = 0;
  // On the application's thread pool. `onTimeout` runs on the timer thread
  // when delivery has not finished after `timeoutMs`; delivery goes on.
  virtual void PublishAsync(int id, int64_t timeoutMs, TimeoutHandler onTimeout, Any a, Any b) = 0;
  virtual void PublishAsync(int id, Any a, Any b) = 0;
  virtual void PublishAsync(int id, int subId, int64_t timeoutMs, PairTimeoutHandler onTimeout,
                            Any a, Any b) = 0;
  virtual void PublishAsync(int id, int subId, Any a, Any b) = 0;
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

class HttpServer {
 public:
  virtual ~HttpServer();
  virtual Http::HttpServer* GetInstance(const std::string& name) = 0;
};

// The web-framework servers (cpp-httplib's server; include its header with
// the definitions its pkg-config file gives).
class CrowHttpServer {
 public:
  virtual ~CrowHttpServer();
  virtual httplib::Server* GetInstance(const std::string& name) = 0;
};

class Update {
 public:
  // May take over installing a downloaded full package: true when it did.
  using ResourceHandler =
      std::function<bool(const std::string& resourceTag, const std::string& filePath,
                         const std::string& currentVersion, const std::string& newVersion)>;
  // Told when a setup has completed.
  using CompleteHandler =
      std::function<void(const std::string& resourceTag, bool delta, const std::string& detail,
                         const std::string& currentVersion, const std::string& newVersion)>;

  virtual ~Update();
  // An empty handler clears it.
  virtual void SetResourceHandler(const ResourceHandler& handler) = 0;
  virtual void SetCompleteHandler(const CompleteHandler& handler) = 0;
  // Requests the setup of the application ("") or of the resource with that
  // tag; false for an unknown tag or when the library refuses.
  virtual bool Setup(const std::string& resourceTag) = 0;
};

}  // namespace Component
}  // namespace Tessel
