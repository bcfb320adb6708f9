// The interfaces through which code reaches the application's services.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace Tessel {

class MarlinInstance;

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
