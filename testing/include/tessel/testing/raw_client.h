// A bare TCP client on loopback for feeding a server bytes no well-behaved
// client would send, and the process's open descriptors for leak checks.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/testing/threads.h"

namespace Tessel::Testing {

class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        // A send fails only once the peer has closed or reset the connection.
        closedByPeer_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes, or until `bound` has passed.
  std::string ReadUntilClosed(std::chrono::milliseconds bound = kBound) {
    return ReadWhile([](const std::string&) { return true; }, bound);
  }
  // Everything until `marker` has arrived (or the peer closed).
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds bound = kBound) {
    return ReadWhile(
        [marker](const std::string& got) { return got.find(marker) == std::string::npos; }, bound);
  }
  // Exactly `count` bytes (with `some`, what one read gives, up to `count`),
  // or fewer when the peer closed or `bound` passed.
  std::string Read(size_t count, std::chrono::milliseconds bound = kBound, bool some = false) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    while (fd_ >= 0 && got.size() < count && !(some && !got.empty())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::string buffer(count - got.size(), '\0');
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
  }
  // True when the peer has closed the connection.
  bool PeerClosed(std::chrono::milliseconds bound = std::chrono::milliseconds(0)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // After a read: whether it ended because the peer closed.
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  template <class More>
  std::string ReadWhile(More more, std::chrono::milliseconds bound) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    while (fd_ >= 0 && more(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  bool closedByPeer_ = false;
};

// Open file descriptors of this process.
inline int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory itself
}

}  // namespace Tessel::Testing
