// The RPC frame on a socket:
//   0xAB, 0x00, kind (1 request, 0 response, 2 heartbeat), id (u32),
//   method length N (u32), method, payload length M (u32), payload, 0xBA
// with big-endian integers; a response's payload ends with its status byte.
//
// Threading: as for the socket layer's transports (transport.h); the
// serializer and the factories may be shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tessel/rpc/rpc_data.h"
#include "tessel/socket/transport.h"

namespace Tessel::Rpc {

// What a reader accepts before allocating anything: a longer method or
// payload breaks the stream. Both ends use the same limits, so a sender
// refuses locally what its peer would not take.
struct FrameLimits {
  uint32_t maxMethod = 64 * 1024;
  uint32_t maxPayload = 16 * 1024 * 1024;

  // The longest frame within these limits.
  size_t MaxFrame() const { return size_t{maxMethod} + maxPayload + 16; }
};

class RpcWriteTransport : public Socket::WriteTransportBase {
 public:
  using WriteTransportBase::WriteTransportBase;

  // A method or payload (with its status byte) of 4 GiB or more does not
  // fit its length field: nothing is written and the next Flush fails.
  void Write(bool isRequest, uint32_t id, const std::string& method, const void* payload,
             size_t payloadSize, const uint8_t* status = nullptr);
  void WriteHeartbeat();
};

class RpcReadTransport : public Socket::ReadTransportBase {
 public:
  explicit RpcReadTransport(std::shared_ptr<Socket::SocketBase> socket,
                            FrameLimits limits = FrameLimits());

  Socket::ReadResult Read() override;
  void Reset() override;
  // False unless a whole frame has been read.
  bool TakeMessage(bool& isRequest, uint32_t& id, std::string& method,
                   std::shared_ptr<Bytes>& payload);
  // Memory held for the frame being read.
  size_t HeldBytes() const;

 private:
  // Reads a method or payload in growing pieces: memory follows what
  // arrives, not what the peer announced.
  int64_t ReadGrowing(Bytes& buffer);

  FrameLimits limits_;
  int state_ = 0;
  int64_t remaining_ = 0;
  uint8_t mark_ = 0;
  uint8_t reserved_ = 0;
  uint8_t kind_ = 0;
  bool isRequest_ = false;
  bool isHeartbeat_ = false;
  uint32_t id_ = 0;
  uint32_t length_ = 0;
  uint32_t filled_ = 0;
  std::shared_ptr<Bytes> method_;
  std::shared_ptr<Bytes> payload_;
};

class RpcReadTransportFactory : public Socket::ReadTransportFactory {
 public:
  explicit RpcReadTransportFactory(FrameLimits limits = FrameLimits()) : limits_(limits) {}
  std::shared_ptr<Socket::ReadTransportBase> Create(
      std::shared_ptr<Socket::SocketBase> socket) override;

 private:
  FrameLimits limits_;
};

class RpcWriteTransportFactory : public Socket::WriteTransportFactory {
 public:
  std::shared_ptr<Socket::WriteTransportBase> Create(
      std::shared_ptr<Socket::SocketBase> socket) override;
};

class RpcSerializer : public Socket::Serializer<RpcData, RpcData> {
 public:
  // Writes nothing to a transport of another kind; the caller flushes.
  void Serialize(const std::shared_ptr<RpcData>& data,
                 const std::shared_ptr<Socket::WriteTransportBase>& transport) override;
  std::shared_ptr<RpcData> Deserialize(
      const std::shared_ptr<Socket::ReadTransportBase>& transport) override;
};

}  // namespace Tessel::Rpc
