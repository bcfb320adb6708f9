// What discovery callbacks heard, for the discovery tests of every platform.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/rpc/auto_discover.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {

// Single keys are reached by appending a name, hence the trailing backslash.
const std::string kDiscoveryRoot = "Software\\Tessel\\Rpc\\";

struct Report {
  std::string node;
  uint16_t port;
  Protocol protocol;
  bool operator==(const Report& other) const {
    return node == other.node && port == other.port && protocol == other.protocol;
  }
};

// What one callback heard.
class Reports {
 public:
  DiscoverCallback Callback() {
    // The callback keeps a pointer to this object, which must therefore outlive every call made
    // through it.
    return [this](const std::string& node, uint16_t port, Protocol protocol) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({node, port, protocol});
      changed_.notify_all();
    };
  }
  // The count is a minimum and includes reports made before the call, so none is missed. False
  // means the time bound ran out first.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Tessel::Testing::kBound,
                             [&] { return reports_.size() >= count; });
  }
  // Returns a copy made under the lock, as further reports may arrive while the test compares.
  std::vector<Report> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace Tessel::Rpc
