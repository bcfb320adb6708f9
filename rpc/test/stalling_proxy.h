// A loopback proxy for tests: it forwards every connection made to it to a
// target port, and on request stops taking what the target sends, the way
// a client that stops reading looks to the target. Ends of streams pass
// through.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace Tessel::Rpc::Testing {

class StallingProxy {
 public:
  explicit StallingProxy(uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingProxy() {
    stop_ = true;
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
    thread_.join();
    for (const Pair& pair : pairs_) {
      close(pair.client);
      close(pair.target);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  uint16_t Port() const { return port_; }
  // While stalled, nothing is read from the target side.
  void Stall(bool stalled) {
    stalled_ = stalled;
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
  }

 private:
  struct Pair {
    int client;
    int target;
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Copies what `from` has to `to`; false at the end of either stream.
  static bool Forward(int from, int to) {
    char buffer[16384];
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({stalled_ ? -1 : pair.target, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        char drained[64];
        [[maybe_unused]] ssize_t n = read(wake_[0], drained, sizeof drained);
      }
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        bool open = true;
        if (fds[2 + 2 * i].revents) open = Forward(pair.client, pair.target);
        if (open && fds[3 + 2 * i].revents) open = Forward(pair.target, pair.client);
        if (open) {
          kept.push_back(pair);
        } else {
          close(pair.client);
          close(pair.target);
        }
      }
      pairs_.swap(kept);
      if (fds[1].revents) Accept();
    }
  }

  void Accept() {
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client == -1) return;
    int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window: the target soon has to keep what it cannot send.
    int small = 16384;
    setsockopt(target, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = Loopback(target_);
    if (connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(client);
      close(target);
      return;
    }
    pairs_.push_back({client, target});
  }

  const uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::vector<Pair> pairs_;  // the proxy thread's
  std::thread thread_;
};

}  // namespace Tessel::Rpc::Testing
