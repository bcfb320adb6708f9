/*
 * Queues outgoing bytes in chunks and sends them in batches. Append fills the last chunk or opens
 * a new one; SendSome gathers chunks from the front and drops what went out, while offset_ marks
 * how far into the front chunk it got. Both keep bytes_ in step.
 */
#include "send_queue.h"

#include <cstring>

#include "tessel/socket/native.h"

namespace Tessel::Socket {
namespace {

// Chunks handed to the system in one call.
constexpr size_t kBatch = 16;

}  // namespace

bool SendQueue::Append(const uint8_t* data, size_t size) {
  // bytes_ stays within limit_, so this subtraction cannot wrap, whereas bytes_ + size could.
  if (size > limit_ - bytes_) return false;
  if (size == 0) return true;
  // A chunk of 60000 bytes takes 5000 more (65000 of 65536), but 6000 open a new one.
  if (!chunks_.empty() && chunks_.back().size() + size <= kChunk) {
    auto& last = chunks_.back();
    last.insert(last.end(), data, data + size);
  } else {
    chunks_.emplace_back(data, data + size);
  }
  bytes_ += size;
  return true;
}

bool SendQueue::SendSome(intptr_t socket) {
  while (bytes_ > 0) {
    Native::Part parts[kBatch];
    size_t count = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < kBatch; ++it, ++count) {
      const size_t skip = count == 0 ? offset_ : 0;
      parts[count] = {it->data() + skip, it->size() - skip};
    }
    const long n = Native::SendParts(socket, parts, count);
    // A full system buffer is no failure: the rest stays queued.
    if (n < 0) return Native::WouldBlock(Native::LastError());
    auto sent = static_cast<size_t>(n);
    bytes_ -= sent;
    // With chunks of 100 and 50, offset_ 30 and 90 sent, 70 finish the front chunk and the other
    // 20 become the new offset_.
    while (sent > 0) {
      const size_t left = chunks_.front().size() - offset_;
      if (sent < left) {
        offset_ += sent;
        break;
      }
      sent -= left;
      chunks_.pop_front();
      offset_ = 0;
    }
    if (n == 0) break;  // nothing taken, yet no error: try again when writable
  }
  return true;
}

void SendQueue::Clear() {
  chunks_.clear();
  offset_ = 0;
  bytes_ = 0;
}

}  // namespace Tessel::Socket
