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

}  // namespace Component
}  // namespace Tessel
