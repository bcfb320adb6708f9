// A loopback proxy for tests: it forwards every connection made to it to a
// target port, and on request stops taking what the target sends, the way
// a client that stops reading looks to the target. Ends of streams pass
// through.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tessel/socket/select.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/net.h"

namespace Tessel::Rpc::Testing {

class StallingProxy {
 public:
  explicit StallingProxy(uint16_t target) : target_(target) {
    listener_->Create();
    listener_->Bind(Socket::SocketAddress("127.0.0.1", 0));
    listener_->Listen(16);
    port_ = listener_->Local()->Port();
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair& pair : pairs_) {
      pair.client->Close();
      pair.target->Close();
    }
    listener_->Close();
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  uint16_t Port() const { return port_; }
  // While stalled, nothing is read from the target side.
  void Stall(bool stalled) { stalled_ = stalled; }

 private:
  struct Pair {
    std::shared_ptr<Socket::TcpSocket> client;
    std::shared_ptr<Socket::TcpClientSocket> target;
  };
  // How long one wait lasts before the proxy looks at its flags again.
  static constexpr int64_t kWaitUs = 10000;

  // Copies what `from` has to `to`; false at the end of either stream.
  static bool Forward(Socket::SocketBase& from, Socket::SocketBase& to) {
    char buffer[16384];
    const int64_t n = from.Receive(buffer, sizeof buffer);
    return n > 0 && to.Send(buffer, static_cast<size_t>(n)) == n;
  }

  void Run() {
    while (!stop_) {
      Socket::SocketList ready{listener_};
      for (const Pair& pair : pairs_) {
        ready.push_back(pair.client);
        if (!stalled_) ready.push_back(pair.target);
      }
      if (Socket::SelectRead(ready, kWaitUs) <= 0) continue;
      auto isReady = [&](const std::shared_ptr<Socket::SocketBase>& socket) {
        return std::find(ready.begin(), ready.end(), socket) != ready.end();
      };
      std::vector<Pair> kept;
      for (const Pair& pair : pairs_) {
        bool open = true;
        if (isReady(pair.client)) open = Forward(*pair.client, *pair.target);
        if (open && isReady(pair.target)) open = Forward(*pair.target, *pair.client);
        if (open) {
          kept.push_back(pair);
        } else {
          pair.client->Close();
          pair.target->Close();
        }
      }
      pairs_.swap(kept);
      if (isReady(listener_)) Accept();
    }
  }

  void Accept() {
    auto client = listener_->Accept();
    if (!client) return;
    auto target = std::make_shared<Socket::TcpClientSocket>();
    if (!target->Create()) return;
    // A small window: the target soon has to keep what it cannot send.
    Tessel::Testing::Net::SetReceiveBuffer(
        static_cast<Tessel::Testing::Net::Handle>(target->GetHandle()), 16384);
    if (!target->Connect(Socket::SocketAddress("127.0.0.1", target_))) {
      client->Close();
      return;
    }
    pairs_.push_back({client, target});
  }

  const uint16_t target_;
  std::shared_ptr<Socket::TcpServerSocket> listener_ = std::make_shared<Socket::TcpServerSocket>();
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::vector<Pair> pairs_;  // the proxy thread's
  std::thread thread_;
};

}  // namespace Tessel::Rpc::Testing
