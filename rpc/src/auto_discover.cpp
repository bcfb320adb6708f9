#include "tessel/rpc/auto_discover.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "discovery_store.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/foundation/thread/timer.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {
namespace {

const std::string kPollTask = "AutoDiscover-Poll";

struct Root {
  RegistryRoot root;
  bool currentUser;
};
// Looked at in this order; the first that shows the node alive decides.
constexpr Root kRoots[] = {{HKEY_LOCAL_MACHINE, false}, {HKEY_CURRENT_USER, true}};
constexpr size_t kRootCount = sizeof kRoots / sizeof kRoots[0];

struct Protocols {
  Protocol protocol;
  const char* text;
} const kProtocols[] = {{Protocol::Custom, "CUSTOM"},
                        {Protocol::TesselRpc, "TESSEL_RPC"},
                        {Protocol::Http, "HTTP"},
                        {Protocol::Https, "HTTPS"}};

// Names are compared the way the announcing side may have written them on
// its own system, with or without an ".exe" ending: both sides lose it, so a
// program's own name matches and another program's does not.
std::string WithoutExe(const std::string& name) {
  static const std::string exe = ".exe";
  if (name.size() >= exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0) {
    return name.substr(0, name.size() - exe.size());
  }
  return name;
}

// Whether `process` runs the program an announcement names.
bool Runs(const Process& process, const std::string& announced) {
  const std::string program = WithoutExe(announced);
  if (!process.Path().empty()) return WithoutExe(process.Name()) == program;
  // Another user's executable cannot be looked at; the name the system
  // keeps for the process can, cut to its length.
  const std::string& command = process.Command();
  auto cut = [](const std::string& name) { return name.substr(0, Process::kCommandBytes); };
  return !command.empty() && (command == cut(program) || command == cut(program + ".exe"));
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
  // Per root, the problem last logged, so that it is logged once.
  std::string logged[kRootCount];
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
    // Every program that ever ran discovery is listed, for operators. A
    // machine store that fails leaves the user's alone too.
    auto self = Process::Current();
    for (const Root& root : kRoots) {
      if (ListProgram(root.root, self->Name(), self->Path()) == ListResult::Failed) break;
    }
  }

  ~AutoDiscoverImpl() {
    timer_.Remove(kPollTask);
    timer_.Stop();
  }

  bool Register(const std::string& node, uint16_t port, Protocol protocol) {
    // The machine's store, else the user's; each failure is logged.
    for (RegistryRoot root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      if (Announce(root, node, port, protocol)) return true;
    }
    return false;
  }

  void Discover(const std::string& node, DiscoverCallback callback) {
    if (!callback) return;
    StartPolling();
    {
      MutexLock lock(contextsLock_);
      auto found = std::find_if(contexts_.begin(), contexts_.end(),
                                [&](const DiscoverContext& c) { return c.node == node; });
      if (found == contexts_.end()) {
        contexts_.emplace_back();
        contexts_.back().node = node;
        found = contexts_.end() - 1;
      }
      found->watchers.push_back({std::make_shared<DiscoverCallback>(std::move(callback)), false});
    }
    Poll();
  }

  void StartPolling() {
    MutexLock lock(startedLock_);
    if (started_) return;
    started_ = true;
    const int64_t periodNs = std::chrono::nanoseconds(interval_.load()).count();
    timer_.Add(
        kPollTask, [this] { Poll(); }, periodNs, false, false);
  }

  void StopPolling() {
    {
      MutexLock lock(startedLock_);
      if (!started_) return;
      started_ = false;
      timer_.Remove(kPollTask);
    }
    // Joined outside the lock: a callback on the timer thread may be
    // starting the poll again.
    timer_.Stop();
    MutexLock lock(contextsLock_);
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
      MutexLock lock(contextsLock_);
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
    for (size_t i = 0; i < kRootCount; ++i) {
      const NodeEntry entry = ReadNode(kRoots[i].root, kRoots[i].currentUser, context.node);
      LogOnce(context, i, entry);
      if (entry.kind != NodeEntry::Kind::Valid) continue;
      auto process = Process::Find(static_cast<int32_t>(entry.pid));
      // Gone, or its id now belongs to another program.
      if (!process || !Runs(*process, entry.exe)) continue;
      if (entry.pid == context.pid && entry.port == context.port) return NodeState::Unchanged;
      context.pid = entry.pid;
      context.port = entry.port;
      context.protocol = entry.protocol;
      return NodeState::Changed;
    }
    return NodeState::Dead;
  }

  // A node announced wrongly, or a store that fails, is logged once, not at
  // every poll; again only after it was fine for a while.
  static void LogOnce(DiscoverContext& context, size_t root, const NodeEntry& entry) {
    const bool bad =
        entry.kind == NodeEntry::Kind::Malformed || entry.kind == NodeEntry::Kind::Unreadable;
    std::string problem = bad ? entry.where + ": " + entry.problem : std::string();
    if (problem == context.logged[root]) return;
    context.logged[root] = std::move(problem);
    if (entry.kind == NodeEntry::Kind::Malformed) {
      TESSEL_LOG(2) << "Ignoring node " << context.node << " in " << entry.where << ": "
                    << entry.problem;
    } else if (entry.kind == NodeEntry::Kind::Unreadable) {
      TESSEL_LOG(2) << "Cannot read node " << context.node << " from " << entry.where << ": "
                    << entry.problem;
    }
  }

  RelativeTimer timer_;
  Mutex startedLock_;
  bool started_ TESSEL_GUARDED_BY(startedLock_) = false;
  std::atomic<std::chrono::milliseconds> interval_{std::chrono::seconds(5)};
  Mutex contextsLock_;
  std::vector<DiscoverContext> contexts_ TESSEL_GUARDED_BY(contextsLock_);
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
