// The framing plug-ins: read transports turn the bytes of a connection into
// messages, write transports build a message and send it in one piece.
//
// Threading: a read transport is driven by its connection's reader thread
// only; a write transport is used by one thread at a time (make one per
// message), while others write to the same socket through their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/socket/socket.h"

namespace Tessel::Socket {

enum class ReadResult { MessageReady = 0, StreamError = 1, NeedMore = 2, HeartbeatFrame = 3 };

class ReadTransportBase {
 public:
  explicit ReadTransportBase(std::shared_ptr<SocketBase> socket);
  virtual ~ReadTransportBase();
  ReadTransportBase(const ReadTransportBase&) = delete;
  ReadTransportBase& operator=(const ReadTransportBase&) = delete;

  // Reads as far as the bytes available allow.
  virtual ReadResult Read() = 0;
  // Forgets the partial message.
  virtual void Reset() = 0;

  // Bytes received and not yet taken: further messages may be complete
  // without the socket becoming readable again.
  size_t Buffered() const { return end_ - begin_; }
  // What the last receive from the socket found. The end of the peer's
  // stream shows here once Read has said NeedMore.
  SocketBase::Input LastInput() const { return lastInput_; }

  // Room for bytes received ahead of the message being read.
  static constexpr size_t kInputSize = 16 * 1024;

 protected:
  // Resumable field reads. `remaining` is what the previous call left
  // missing of the field (0 starts the field). Each returns the bytes still
  // missing (0: complete) or a negative value on a socket error.
  //
  // Fields are taken from the bytes received before; when those run out,
  // the socket is asked once for all it has (a field's large rest goes
  // straight into place). Once the socket had less than was asked, a field
  // that runs short reports what it misses without asking again: the
  // caller's Read then says NeedMore, and the next Read asks anew.
  int64_t ReadByte(uint8_t& out, int64_t remaining);
  // Converts from network byte order once complete.
  int64_t ReadUInt32(uint32_t& out, int64_t remaining);
  int64_t ReadBytes(uint8_t* buffer, int64_t size, int64_t remaining);

  const std::shared_ptr<SocketBase>& Socket() const { return socket_; }

 private:
  // One receive, into `into` when given (`size` bytes), else into the
  // input buffer. False on a socket error.
  bool Receive(uint8_t* into, size_t size, size_t& received);

  std::shared_ptr<SocketBase> socket_;
  uint8_t scratch_[4] = {};
  std::vector<uint8_t> input_;  // allocated at the first receive
  size_t begin_ = 0;            // the first byte not yet taken
  size_t end_ = 0;              // the end of what was received
  bool socketEmpty_ = false;    // the last receive had less than asked
  SocketBase::Input lastInput_ = SocketBase::Input::None;
};

class WriteTransportBase {
 public:
  explicit WriteTransportBase(std::shared_ptr<SocketBase> socket);
  virtual ~WriteTransportBase();
  WriteTransportBase(const WriteTransportBase&) = delete;
  WriteTransportBase& operator=(const WriteTransportBase&) = delete;

  // Empties the buffer and makes room for at least `size` bytes.
  void Reserve(size_t size);
  void PutByte(uint8_t value);
  // In network byte order.
  void PutUInt32(uint32_t value);
  void PutBytes(const void* data, size_t size);
  // Sends the whole buffer in one call; true only when all of it went out
  // (or, on a socket that queues, was accepted). False after Refuse.
  bool Flush();

  size_t Size() const { return buffer_.size(); }

 protected:
  // Drops the message being built: the framing cannot carry it, so the next
  // Flush fails and sends nothing. Reserve starts afresh.
  void Refuse();

 private:
  std::shared_ptr<SocketBase> socket_;
  std::vector<uint8_t> buffer_;
  bool refused_ = false;
};

class ReadTransportFactory {
 public:
  virtual ~ReadTransportFactory();
  virtual std::shared_ptr<ReadTransportBase> Create(std::shared_ptr<SocketBase> socket) = 0;
};

class WriteTransportFactory {
 public:
  virtual ~WriteTransportFactory();
  virtual std::shared_ptr<WriteTransportBase> Create(std::shared_ptr<SocketBase> socket) = 0;
};

template <class Input, class Output>
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual void Serialize(const std::shared_ptr<Input>& input,
                         const std::shared_ptr<WriteTransportBase>& transport) = 0;
  // Empty when the transport holds no complete message of this kind.
  virtual std::shared_ptr<Output> Deserialize(
      const std::shared_ptr<ReadTransportBase>& transport) = 0;
};

}  // namespace Tessel::Socket
