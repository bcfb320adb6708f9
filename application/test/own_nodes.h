// Node names of this test process's own: test programs may run side by side
// in one registry (Windows' real one), so each announces under names no
// other program uses, and removes their keys when done.
#pragma once

#include <set>
#include <string>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"

namespace Tessel::Testing {

// Not thread-safe: the test's own thread only.
class OwnNodes {
 public:
  OwnNodes() = default;
  OwnNodes(const OwnNodes&) = delete;
  OwnNodes& operator=(const OwnNodes&) = delete;
  ~OwnNodes() {
    for (const std::string& node : nodes_) {
      for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
        try {
          RegistryKey(root, kRoot + node, false).DeleteKey();
        } catch (const FrameworkException&) {
          // not announced there
        }
      }
    }
  }

  // `name` made this process's own.
  std::string operator()(const std::string& name) {
    const std::string node = name + "-" + std::to_string(Process::Current()->Id());
    nodes_.insert(node);
    return node;
  }

  // The key a server announced `node` under.
  static RegistryKey Announced(const std::string& node) {
    return RegistryKey(RegistryRoot::LocalMachine, kRoot + node, true);
  }

 private:
  static inline const std::string kRoot = "Software\\Tessel\\Rpc\\";
  std::set<std::string> nodes_;
};

}  // namespace Tessel::Testing
