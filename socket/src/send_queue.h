// The bytes a connection could not send at once, in order and up to a limit,
// for its event thread to send on when the socket is writable.
//
// Threading: not thread-safe; the owning socket guards it with its send
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Tessel::Socket {

class SendQueue {
 public:
  explicit SendQueue(size_t limit) : limit_(limit) {}

  bool Empty() const { return bytes_ == 0; }
  size_t Bytes() const { return bytes_; }
  size_t Limit() const { return limit_; }

  // Keeps a copy behind what waits already; false, keeping nothing, when
  // that would pass the limit.
  bool Append(const uint8_t* data, size_t size);
  // Sends from the front through `socket` without waiting, as far as the
  // system takes it. False on a socket error (Native::LastError tells).
  bool SendSome(intptr_t socket);
  void Clear();

 private:
  // Small frames share a chunk; a large one gets its own.
  static constexpr size_t kChunk = 64 * 1024;

  const size_t limit_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;  // bytes of the front chunk already sent
  size_t bytes_ = 0;   // waiting, across all chunks
};

}  // namespace Tessel::Socket
