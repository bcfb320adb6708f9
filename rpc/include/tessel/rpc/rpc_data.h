// The messages RPC peers exchange, the reserved method names that carry
// publish/subscribe, and the publication payload.
//
// Threading: plain values, used by one thread at a time; the functions may
// run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessel::Rpc {

// Carried in a response's last payload byte; Timeout and SendFailed are
// local only.
enum class RpcStatus : uint8_t {
  Success = 0,
  NoHandler = 1,
  Timeout = 2,
  SendFailed = 3,
  HandlerException = 5,
};

using Bytes = std::vector<uint8_t>;

class RpcData {
 public:
  RpcData(uint32_t id, std::string method, bool isRequest, std::string payload);
  virtual ~RpcData();

  uint32_t id;
  std::string method;
  bool isRequest;
  std::string payload;  // opaque bytes
};

class RpcRequest : public RpcData {
 public:
  RpcRequest(uint32_t id, std::string method, std::string payload);
  RpcRequest(uint32_t id, std::string method, const std::shared_ptr<Bytes>& payload);
};

class RpcResponse : public RpcData {
 public:
  RpcResponse(uint32_t id, std::string method, std::string payload, RpcStatus status);
  // From a frame: the last byte of `payload` is the status.
  RpcResponse(uint32_t id, std::string method, const std::shared_ptr<Bytes>& payload);

  RpcStatus status;
};

// Reserved method names; every one begins with the marker.
extern const std::string Marker;
extern const std::string PublishPrefix;
extern const std::string RemotePublishMethod;
extern const std::string SubscribeMethod;
extern const std::string UnsubscribeMethod;

std::string PublishMethodName(const std::string& topic);
// The topic of a publish method name; empty for any other name.
std::string TopicFromPublishName(const std::string& method);

// The payload of a remote publish request: topic, 0x00, retain flag,
// message.
struct Publication {
  std::string topic;
  bool retain = false;
  std::string message;
};
std::string EncodePublication(const Publication& publication);
// Empty when the payload holds no 0x00 after its topic.
std::optional<Publication> DecodePublication(const std::string& payload);

}  // namespace Tessel::Rpc
