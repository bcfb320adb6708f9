#include "tessel/socket/transport.h"

#include <cstring>

namespace Tessel::Socket {

ReadTransportBase::ReadTransportBase(std::shared_ptr<SocketBase> socket)
    : socket_(std::move(socket)) {
  scratch_.reserve(32);
}

ReadTransportBase::~ReadTransportBase() = default;

int64_t ReadTransportBase::ReadBytes(uint8_t* buffer, int64_t size, int64_t remaining) {
  const int64_t missing = remaining == 0 ? size : remaining;
  if (missing <= 0) return 0;
  int64_t received = socket_->Receive(buffer + (size - missing), static_cast<size_t>(missing));
  if (received < 0) return received;
  return missing - received;
}

int64_t ReadTransportBase::ReadByte(uint8_t& out, int64_t remaining) {
  return ReadBytes(&out, 1, remaining);
}

int64_t ReadTransportBase::ReadUInt32(uint32_t& out, int64_t remaining) {
  scratch_.resize(4);
  int64_t missing = ReadBytes(scratch_.data(), 4, remaining);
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

bool WriteTransportBase::Flush() {
  if (!socket_ || refused_) return false;
  int64_t sent = socket_->Send(buffer_.data(), buffer_.size());
  return sent >= 0 && static_cast<size_t>(sent) == buffer_.size();
}

ReadTransportFactory::~ReadTransportFactory() = default;
WriteTransportFactory::~WriteTransportFactory() = default;

}  // namespace Tessel::Socket
