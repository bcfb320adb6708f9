/*
 * Reads frame fields from a stream that may pause at any byte, and gathers outgoing fields into
 * one buffer. The field readers all go through ReadBytes, which empties input_ before it calls
 * Receive and returns the count still missing, 0 when done or -1 on failure. A writer calls
 * Reserve, then the Put methods, then Flush.
 */
#include "tessel/socket/transport.h"

#include <algorithm>
#include <cstring>

namespace Tessel::Socket {

ReadTransportBase::ReadTransportBase(std::shared_ptr<SocketBase> socket)
    : socket_(std::move(socket)) {}

ReadTransportBase::~ReadTransportBase() = default;

// A null `into` refills input_ and forgets its old contents, so ReadBytes calls this only once
// begin_ has reached end_.
bool ReadTransportBase::Receive(uint8_t* into, size_t size, size_t& received) {
  const bool buffered = into == nullptr;
  if (buffered) {
    if (input_.empty()) input_.resize(kInputSize);
    begin_ = end_ = 0;
    into = input_.data();
    size = input_.size();
  }
  lastInput_ = socket_->ReceiveSome(into, size, received);
  if (buffered) end_ = received;
  socketEmpty_ = received < size;
  return lastInput_ != SocketBase::Input::Failed;
}

// `remaining` is what the previous call returned, or 0 to start afresh. With size 4 and one byte
// received it returns 3, and the next call resumes at buffer + 1.
int64_t ReadTransportBase::ReadBytes(uint8_t* buffer, int64_t size, int64_t remaining) {
  int64_t missing = remaining == 0 ? size : remaining;
  while (missing > 0) {
    uint8_t* out = buffer + (size - missing);
    if (begin_ < end_) {
      const size_t taken = std::min(static_cast<size_t>(missing), end_ - begin_);
      std::memcpy(out, input_.data() + begin_, taken);
      begin_ += taken;
      missing -= static_cast<int64_t>(taken);
      continue;
    }
    // The last receive came back short, so asking again now is pointless. Clearing the flag lets
    // the next call ask.
    if (socketEmpty_) {
      socketEmpty_ = false;
      return missing;
    }
    size_t received = 0;
    const bool direct = static_cast<size_t>(missing) >= kInputSize;
    if (!Receive(direct ? out : nullptr, static_cast<size_t>(missing), received)) return -1;
    if (received == 0) {
      socketEmpty_ = false;
      return missing;
    }
    if (direct) missing -= static_cast<int64_t>(received);
  }
  return 0;
}

int64_t ReadTransportBase::ReadByte(uint8_t& out, int64_t remaining) {
  return ReadBytes(&out, 1, remaining);
}

int64_t ReadTransportBase::ReadUInt32(uint32_t& out, int64_t remaining) {
  // A partial value waits in scratch_ between calls; `out` changes only when all four bytes are
  // in.
  int64_t missing = ReadBytes(scratch_, 4, remaining);
  if (missing == 0) {
    out = static_cast<uint32_t>(scratch_[0]) << 24 | static_cast<uint32_t>(scratch_[1]) << 16 |
          static_cast<uint32_t>(scratch_[2]) << 8 | static_cast<uint32_t>(scratch_[3]);
  }
  return missing;
}

WriteTransportBase::WriteTransportBase(std::shared_ptr<SocketBase> socket)
    : socket_(std::move(socket)) {}

WriteTransportBase::~WriteTransportBase() = default;

void WriteTransportBase::Reserve(size_t size) {
  refused_ = false;
  buffer_.clear();
  buffer_.reserve(size);
}

// Flush fails from here until the next Reserve.
void WriteTransportBase::Refuse() {
  refused_ = true;
  buffer_.clear();
}

void WriteTransportBase::PutByte(uint8_t value) { buffer_.push_back(value); }

void WriteTransportBase::PutUInt32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  PutBytes(bytes, sizeof bytes);
}

void WriteTransportBase::PutBytes(const void* data, size_t size) {
  if (size == 0) return;
  const size_t used = buffer_.size();
  buffer_.resize(used + size);
  std::memcpy(buffer_.data() + used, data, size);
}

// A buffer sent only in part counts as failure.
bool WriteTransportBase::Flush() {
  if (!socket_ || refused_) return false;
  int64_t sent = socket_->Send(buffer_.data(), buffer_.size());
  return sent >= 0 && static_cast<size_t>(sent) == buffer_.size();
}

ReadTransportFactory::~ReadTransportFactory() = default;
WriteTransportFactory::~WriteTransportFactory() = default;

}  // namespace Tessel::Socket
