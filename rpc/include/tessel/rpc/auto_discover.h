// Node discovery on one machine: servers announce a node name, port and
// protocol in the registry; clients watch node names and hear when a node
// comes up or moves. Callers connect to 127.0.0.1 at the reported port.
//
// Threading: every call may be made from any thread. Callbacks run on the
// discovery thread ("RPC-AutoDiscoverImpl"), or, for the pass Discover makes
// at once, on its caller's thread; never with a lock held, so they may call
// discovery again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tessel::Rpc {

enum class Protocol { None = 0, Custom = 1, TesselRpc = 2, Http = 3, Https = 4 };

// The registry text of a protocol; empty for None.
std::string ProtocolText(Protocol protocol);
// Exact, case-sensitive; None for anything else.
Protocol ProtocolFromText(const std::string& text);

using DiscoverCallback =
    std::function<void(const std::string& node, uint16_t port, Protocol protocol)>;

class AutoDiscoverImpl;

class AutoDiscover {
 public:
  // The process's one instance.
  static AutoDiscover& Instance();
  ~AutoDiscover();
  AutoDiscover(const AutoDiscover&) = delete;
  AutoDiscover& operator=(const AutoDiscover&) = delete;

  // Announces this process as `node`, on the machine or else the user's
  // registry. False when neither can be written.
  bool Register(const std::string& node, uint16_t port, Protocol protocol);
  // `callback` fires once when the node is first found alive (possibly at
  // once, on this thread) and again whenever its process or port changes.
  void Discover(const std::string& node, DiscoverCallback callback);
  void StartPolling();
  // Stops polling and forgets every watched node.
  void StopPolling();
  // How often nodes are looked at; 5 s unless a test wants it sooner.
  // Applies from the next StartPolling.
  void SetPollInterval(std::chrono::milliseconds interval);

 private:
  AutoDiscover();

  std::unique_ptr<AutoDiscoverImpl> impl_;
};

}  // namespace Tessel::Rpc
