#include "tessel/rpc/auto_discover.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/foundation/thread/timer.h"

namespace Tessel::Rpc {
namespace {

const std::string kRoot = "Software\\Tessel\\Rpc\\";
const std::string kPollTask = "AutoDiscover-Poll";

struct Protocols {
  Protocol protocol;
  const char* text;
} const kProtocols[] = {{Protocol::Custom, "CUSTOM"},
                        {Protocol::TesselRpc, "TESSEL_RPC"},
                        {Protocol::Http, "HTTP"},
                        {Protocol::Https, "HTTPS"}};

// Names are compared the way the announcing side wrote them on its own
// system: with an ".exe" ending. Both sides get it, so a program's own name
// matches and another program's does not.
std::string WithExe(const std::string& name) {
  static const std::string exe = ".exe";
  if (name.size() >= exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0) {
    return name;
  }
  return name + exe;
}

struct Watcher {
  std::shared_ptr<DiscoverCallback> callback;
  bool notified = false;
};

struct DiscoverContext {
  std::string node;
  uint32_t pid = 0;
  uint32_t port = 0;
  Protocol protocol = Protocol::None;
  std::vector<Watcher> watchers;
};

enum class NodeState { Dead, Unchanged, Changed };

}  // namespace

std::string ProtocolText(Protocol protocol) {
  for (const auto& entry : kProtocols) {
    if (entry.protocol == protocol) return entry.text;
  }
  return {};
}

Protocol ProtocolFromText(const std::string& text) {
  for (const auto& entry : kProtocols) {
    if (text == entry.text) return entry.protocol;
  }
  return Protocol::None;
}

class AutoDiscoverImpl {
 public:
  AutoDiscoverImpl() {
    timer_.SetName("RPC-AutoDiscoverImpl");
    // Every program that ever ran discovery is listed, for operators.
    auto self = Process::Current();
    try {
      RegistryKey(HKEY_LOCAL_MACHINE, kRoot, false, false, true)
          .SetString(self->Name(), self->Path());
      RegistryKey(HKEY_CURRENT_USER, kRoot, false, false, true)
          .SetString(self->Name(), self->Path());
    } catch (const FrameworkException&) {
    }
  }

  ~AutoDiscoverImpl() {
    timer_.Remove(kPollTask);
    timer_.Stop();
  }

  bool Register(const std::string& node, uint16_t port, Protocol protocol) {
    auto self = Process::Current();
    for (RegistryRoot root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      try {
        RegistryKey key(root, kRoot + node, false, false, false);
        key.SetInt("pid", static_cast<uint32_t>(self->Id()));
        key.SetInt("port", port);
        key.SetString("exe", self->Name());
        if (protocol != Protocol::None) key.SetString("protocol", ProtocolText(protocol));
        return true;
      } catch (const SystemException&) {
        // The machine's registry is not writeable: try the user's.
      }
    }
    return false;
  }

  void Discover(const std::string& node, DiscoverCallback callback) {
    if (!callback) return;
    StartPolling();
    {
      std::lock_guard<std::mutex> lock(contextsLock_);
      auto found = std::find_if(contexts_.begin(), contexts_.end(),
                                [&](const DiscoverContext& c) { return c.node == node; });
      if (found == contexts_.end()) {
        contexts_.push_back(DiscoverContext{node, 0, 0, Protocol::None, {}});
        found = contexts_.end() - 1;
      }
      found->watchers.push_back({std::make_shared<DiscoverCallback>(std::move(callback)), false});
    }
    Poll();
  }

  void StartPolling() {
    std::lock_guard<std::mutex> lock(startedLock_);
    if (started_) return;
    started_ = true;
    const int64_t periodNs = std::chrono::nanoseconds(interval_.load()).count();
    timer_.Add(
        kPollTask, [this] { Poll(); }, periodNs, false, false);
  }

  void StopPolling() {
    {
      std::lock_guard<std::mutex> lock(startedLock_);
      if (!started_) return;
      started_ = false;
      timer_.Remove(kPollTask);
    }
    // Joined outside the lock: a callback on the timer thread may be
    // starting the poll again.
    timer_.Stop();
    std::lock_guard<std::mutex> lock(contextsLock_);
    contexts_.clear();
  }

  void SetPollInterval(std::chrono::milliseconds interval) { interval_ = interval; }

 private:
  struct Due {
    std::shared_ptr<DiscoverCallback> callback;
    std::string node;
    uint16_t port;
    Protocol protocol;
  };

  void Poll() {
    std::vector<Due> due;
    {
      std::lock_guard<std::mutex> lock(contextsLock_);
      for (auto& context : contexts_) {
        NodeState state = Check(context);
        if (state == NodeState::Dead) continue;
        for (auto& watcher : context.watchers) {
          if (state == NodeState::Changed || !watcher.notified) {
            watcher.notified = true;
            due.push_back({watcher.callback, context.node, static_cast<uint16_t>(context.port),
                           context.protocol});
          }
        }
      }
    }
    // No lock held: a callback may reconnect a client or discover more.
    for (const auto& entry : due) (*entry.callback)(entry.node, entry.port, entry.protocol);
  }

  static NodeState Check(DiscoverContext& context) {
    const std::pair<RegistryRoot, bool> roots[] = {{HKEY_LOCAL_MACHINE, false},
                                                   {HKEY_CURRENT_USER, true}};
    for (const auto& [root, currentUser] : roots) {
      NodeState state = CheckIn(root, currentUser, context);
      if (state != NodeState::Dead) return state;
    }
    return NodeState::Dead;
  }

  static NodeState CheckIn(RegistryRoot root, bool currentUser, DiscoverContext& context) {
    try {
      RegistryKey key(root, kRoot + context.node, true, currentUser, true);
      const uint32_t pid = key.GetInt("pid");
      const uint32_t port = key.GetInt("port");
      std::string exe;
      if (key.Exists("exe")) exe = WithExe(key.GetString("exe"));
      std::string protocol;
      if (key.Exists("protocol")) protocol = key.GetString("protocol");

      auto process = Process::Find(static_cast<int32_t>(pid));
      if (!process) return NodeState::Dead;
      if (!exe.empty() && exe != WithExe(process->Name())) return NodeState::Dead;
      if (pid == context.pid && port == context.port) return NodeState::Unchanged;
      context.pid = pid;
      context.port = port;
      context.protocol = ProtocolFromText(protocol);
      return NodeState::Changed;
    } catch (const FrameworkException&) {
      return NodeState::Dead;  // no such node here, or unreadable for now
    }
  }

  RelativeTimer timer_;
  std::mutex startedLock_;
  bool started_ = false;
  std::atomic<std::chrono::milliseconds> interval_{std::chrono::seconds(5)};
  std::mutex contextsLock_;
  std::vector<DiscoverContext> contexts_;
};

AutoDiscover& AutoDiscover::Instance() {
  static AutoDiscover instance;
  return instance;
}

AutoDiscover::AutoDiscover() : impl_(std::make_unique<AutoDiscoverImpl>()) {}
AutoDiscover::~AutoDiscover() = default;

bool AutoDiscover::Register(const std::string& node, uint16_t port, Protocol protocol) {
  return impl_->Register(node, port, protocol);
}

void AutoDiscover::Discover(const std::string& node, DiscoverCallback callback) {
  impl_->Discover(node, std::move(callback));
}

void AutoDiscover::StartPolling() { impl_->StartPolling(); }
void AutoDiscover::StopPolling() { impl_->StopPolling(); }

void AutoDiscover::SetPollInterval(std::chrono::milliseconds interval) {
  impl_->SetPollInterval(interval);
}

}  // namespace Tessel::Rpc
