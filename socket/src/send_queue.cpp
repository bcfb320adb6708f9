#include "send_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace Tessel::Socket {
namespace {

// Chunks handed to the system in one call.
constexpr size_t kBatch = 16;

}  // namespace

bool SendQueue::Append(const uint8_t* data, size_t size) {
  if (size > limit_ - bytes_) return false;
  if (size == 0) return true;
  if (!chunks_.empty() && chunks_.back().size() + size <= kChunk) {
    auto& last = chunks_.back();
    last.insert(last.end(), data, data + size);
  } else {
    chunks_.emplace_back(data, data + size);
  }
  bytes_ += size;
  return true;
}

bool SendQueue::SendSome(int fd) {
  while (bytes_ > 0) {
    iovec parts[kBatch];
    size_t count = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < kBatch; ++it, ++count) {
      const size_t skip = count == 0 ? offset_ : 0;
      parts[count].iov_base = it->data() + skip;
      parts[count].iov_len = it->size() - skip;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    auto sent = static_cast<size_t>(n);
    bytes_ -= sent;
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
