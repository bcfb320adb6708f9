/*
 * Defines the RPC frame and converts between frames and request or response values. The write
 * transport puts out a whole frame at once; the read transport is a state machine that takes
 * whatever bytes have arrived and resumes in the same field on the next Read. Once a frame is
 * complete, TakeMessage hands out its parts and the serializer builds the value. Reset must run
 * before the next frame can be read, since both the complete and the broken state hold until then.
 */
#include "tessel/rpc/rpc_transport.h"

#include <algorithm>
#include <limits>

namespace Tessel::Rpc {
namespace {

constexpr uint8_t kStartMark = 0xAB;
constexpr uint8_t kEndMark = 0xBA;
constexpr uint8_t kResponse = 0;
constexpr uint8_t kRequest = 1;
constexpr uint8_t kHeartbeat = 2;
// The bytes besides method and payload: start mark, reserved byte and kind (3), id and two lengths
// (12), end mark (1).
constexpr size_t kFrameOverhead = 16;
// The first piece of a method or payload; each later piece doubles what
// arrived.
constexpr uint32_t kFirstPiece = 512;
constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();

// The statuses a peer may send; the others are local only.
bool IsWireStatus(uint8_t status) {
  return status == static_cast<uint8_t>(RpcStatus::Success) ||
         status == static_cast<uint8_t>(RpcStatus::NoHandler) ||
         status == static_cast<uint8_t>(RpcStatus::HandlerException);
}

// The states up to kEnd follow the order of the fields on the wire. The last two are results
// rather than fields, and Read reports them without reading more.
enum State {
  kStart = 0,
  kReserved = 1,
  kKind = 2,
  kId = 3,
  kMethodLength = 4,
  kMethod = 5,
  kPayloadLength = 6,
  kPayload = 7,
  kEnd = 8,
  kBroken = 9,
  kComplete = 10,
};

}  // namespace

// A status is sent as one extra byte at the end of the payload and counted in its length. A
// response with method "add", a 2-byte payload and a status has payload length 3 and takes 3 + 3 +
// 16 = 22 bytes.
void RpcWriteTransport::Write(bool isRequest, uint32_t id, const std::string& method,
                              const void* payload, size_t payloadSize, const uint8_t* status) {
  const size_t payloadLength = payloadSize + (status ? 1 : 0);
  // The lengths travel as 32-bit numbers. payloadSize is tested by itself because adding the
  // status byte to the largest size_t would wrap to 0. The check comes before the first Put, so a
  // refused message leaves no partial frame.
  if (method.size() > kMaxLength || payloadSize >= kMaxLength || payloadLength > kMaxLength) {
    Refuse();
    return;
  }
  Reserve(method.size() + payloadLength + kFrameOverhead);
  PutByte(kStartMark);
  PutByte(0);
  PutByte(isRequest ? kRequest : kResponse);
  PutUInt32(id);
  PutUInt32(static_cast<uint32_t>(method.size()));
  PutBytes(method.data(), method.size());
  PutUInt32(static_cast<uint32_t>(payloadLength));
  PutBytes(payload, payloadSize);
  if (status) PutByte(*status);
  PutByte(kEndMark);
}

void RpcWriteTransport::WriteHeartbeat() {
  // A heartbeat has the layout of any other frame, with id and both lengths zero, so it is exactly
  // the overhead in size.
  Reserve(kFrameOverhead);
  PutByte(kStartMark);
  PutByte(0);
  PutByte(kHeartbeat);
  PutUInt32(0);
  PutUInt32(0);
  PutUInt32(0);
  PutByte(kEndMark);
}

RpcReadTransport::RpcReadTransport(std::shared_ptr<Socket::SocketBase> socket, FrameLimits limits)
    : ReadTransportBase(std::move(socket)), limits_(limits) {
  Reset();
}

void RpcReadTransport::Reset() {
  // Only this object's reference is dropped; whoever took the payload through TakeMessage keeps
  // the bytes. method_ stays until the next method length replaces it.
  payload_.reset();
  state_ = kStart;
  remaining_ = 0;
  length_ = 0;
  id_ = 0;
  isHeartbeat_ = false;
  reserved_ = 0;
}

// Each pass reads the current field, then checks it and chooses the next state. NeedMore leaves
// the state and the count of missing bytes in place, so the next call continues where this one
// stopped.
Socket::ReadResult RpcReadTransport::Read() {
  using Socket::ReadResult;
  for (;;) {
    int64_t missing = 0;
    switch (state_) {
      case kStart: missing = ReadByte(mark_, remaining_); break;
      case kReserved: missing = ReadByte(reserved_, remaining_); break;
      case kKind: missing = ReadByte(kind_, remaining_); break;
      case kId: missing = ReadUInt32(id_, remaining_); break;
      case kMethodLength:
      case kPayloadLength: missing = ReadUInt32(length_, remaining_); break;
      case kMethod: missing = ReadGrowing(*method_); break;
      case kPayload: missing = ReadGrowing(*payload_); break;
      case kEnd: missing = ReadByte(mark_, remaining_); break;
      case kBroken: return ReadResult::StreamError;
      case kComplete: return isHeartbeat_ ? ReadResult::HeartbeatFrame : ReadResult::MessageReady;
    }
    // A failed read becomes the broken state, so this call and later ones return StreamError until
    // Reset.
    if (missing < 0) {
      state_ = kBroken;
      continue;
    }
    // Zero after a complete field, which is also what the next field needs to start from its first
    // byte.
    remaining_ = missing;
    if (missing > 0) return ReadResult::NeedMore;

    switch (state_) {
      case kStart: state_ = mark_ == kStartMark ? kReserved : kBroken; break;
      case kReserved: state_ = reserved_ == 0 ? kKind : kBroken; break;
      case kKind:
        isHeartbeat_ = kind_ == kHeartbeat;
        isRequest_ = kind_ == kRequest;
        state_ = kId;
        break;
      case kId: state_ = kMethodLength; break;
      case kMethodLength:
        // The announced length is checked before any buffer for it exists; a length equal to the
        // limit is accepted.
        if (length_ > limits_.maxMethod) {
          state_ = kBroken;
          break;
        }
        method_ = std::make_shared<Bytes>();
        filled_ = 0;
        state_ = kMethod;
        break;
      case kMethod: state_ = kPayloadLength; break;
      case kPayloadLength:
        // A response always carries its status byte.
        if (length_ > limits_.maxPayload || (!isRequest_ && !isHeartbeat_ && length_ == 0)) {
          state_ = kBroken;
          break;
        }
        // A new buffer for each frame, because the previous one may still be shared with a message
        // already taken.
        payload_ = std::make_shared<Bytes>();
        filled_ = 0;
        state_ = kPayload;
        break;
      case kPayload: state_ = kEnd; break;
      case kEnd:
        // A status no peer may send breaks the stream rather than reach a
        // caller as something it cannot be.
        if (mark_ != kEndMark ||
            (!isRequest_ && !isHeartbeat_ && !IsWireStatus(payload_->back()))) {
          state_ = kBroken;
        } else {
          state_ = kComplete;
        }
        break;
      default: break;
    }
  }
}

// Memory grows with the bytes received, not with the length announced. A length of 2000 is read in
// pieces of 512, 512 and 976. If only 412 bytes of the first piece arrive, the buffer shrinks to
// 412 and 1588 is returned as still missing.
int64_t RpcReadTransport::ReadGrowing(Bytes& buffer) {
  while (filled_ < length_) {
    const uint32_t piece = std::min(length_ - filled_, std::max(kFirstPiece, filled_));
    buffer.resize(filled_ + piece);
    // Progress is kept in filled_, so each piece is a fresh read with nothing left over from an
    // earlier one.
    int64_t missing = ReadBytes(buffer.data() + filled_, piece, 0);
    if (missing < 0) return missing;
    filled_ += piece - static_cast<uint32_t>(missing);
    buffer.resize(filled_);
    if (missing > 0) return length_ - filled_;
  }
  return 0;
}

size_t RpcReadTransport::HeldBytes() const {
  // Capacity rather than size, since shrinking a buffer after a short read does not give its
  // memory back.
  return (method_ ? method_->capacity() : 0) + (payload_ ? payload_->capacity() : 0);
}

bool RpcReadTransport::TakeMessage(bool& isRequest, uint32_t& id, std::string& method,
                                   std::shared_ptr<Bytes>& payload) {
  if (state_ != kComplete) return false;
  isRequest = isRequest_;
  id = id_;
  method.assign(method_->begin(), method_->end());
  // The payload is shared rather than copied, while the method is copied into a string.
  payload = payload_;
  return true;
}

std::shared_ptr<Socket::ReadTransportBase> RpcReadTransportFactory::Create(
    std::shared_ptr<Socket::SocketBase> socket) {
  return std::make_shared<RpcReadTransport>(std::move(socket), limits_);
}

std::shared_ptr<Socket::WriteTransportBase> RpcWriteTransportFactory::Create(
    std::shared_ptr<Socket::SocketBase> socket) {
  return std::make_shared<RpcWriteTransport>(std::move(socket));
}

void RpcSerializer::Serialize(const std::shared_ptr<RpcData>& data,
                              const std::shared_ptr<Socket::WriteTransportBase>& transport) {
  auto rpc = std::dynamic_pointer_cast<RpcWriteTransport>(transport);
  // A transport of another type or a null value is skipped without writing anything.
  if (!rpc || !data) return;
  if (data->isRequest) {
    rpc->Write(true, data->id, data->method, data->payload.data(), data->payload.size());
    return;
  }
  const auto* response = dynamic_cast<const RpcResponse*>(data.get());
  const uint8_t status = static_cast<uint8_t>(response ? response->status : RpcStatus::Success);
  // The status is passed for each response, so its payload length is at least 1, as the reader
  // demands.
  rpc->Write(false, data->id, data->method, data->payload.data(), data->payload.size(), &status);
}

std::shared_ptr<RpcData> RpcSerializer::Deserialize(
    const std::shared_ptr<Socket::ReadTransportBase>& transport) {
  auto rpc = std::dynamic_pointer_cast<RpcReadTransport>(transport);
  if (!rpc) return nullptr;
  bool isRequest = false;
  uint32_t id = 0;
  std::string method;
  std::shared_ptr<Bytes> payload;
  if (!rpc->TakeMessage(isRequest, id, method, payload)) return nullptr;
  if (isRequest) return std::make_shared<RpcRequest>(id, std::move(method), payload);
  return std::make_shared<RpcResponse>(id, std::move(method), payload);
}

}  // namespace Tessel::Rpc
