// A bare TCP client on loopback for feeding a server bytes no well-behaved
// client would send, and the process's open descriptors for leak checks.
//
// Threading: one thread at a time per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/testing/net.h"
#include "tessel/testing/threads.h"

namespace Tessel::Testing {

class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1")
      : fd_(Net::Connect(address, port)) {}
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ != Net::kNone; }
  void Close() {
    Net::Close(fd_);
    fd_ = Net::kNone;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const long n = Net::Send(fd_, data.data(), data.size());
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
    while (fd_ != Net::kNone && got.size() < count && !(some && !got.empty())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!Net::Readable(fd_, static_cast<int>(left.count()))) continue;
      std::string buffer(count - got.size(), '\0');
      const long n = Net::Receive(fd_, buffer.data(), buffer.size());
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
    if (!Net::Readable(fd_, static_cast<int>(bound.count()))) return false;
    char c;
    return Net::Receive(fd_, &c, 1, true, true) == 0;
  }
  // After a read: whether it ended because the peer closed.
  bool ClosedByPeer() const { return closedByPeer_; }

 private:
  template <class More>
  std::string ReadWhile(More more, std::chrono::milliseconds bound) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    while (fd_ != Net::kNone && more(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!Net::Readable(fd_, static_cast<int>(left.count()))) continue;
      char buffer[4096];
      const long n = Net::Receive(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  Net::Handle fd_ = Net::kNone;
  bool closedByPeer_ = false;
};

// Open file descriptors (handles on Windows) of this process.
inline int OpenDescriptors() { return Net::OpenHandles(); }

}  // namespace Tessel::Testing
