/*
 * Builds the request and response values that pass between the serializer and the handler and call
 * maps, and defines how publish/subscribe is carried as ordinary calls with marked method names
 * and an encoded payload.
 */
#include "tessel/rpc/rpc_data.h"

#include <cstring>

namespace Tessel::Rpc {

RpcData::RpcData(uint32_t requestId, std::string methodName, bool request, std::string bytes)
    : id(requestId), method(std::move(methodName)), isRequest(request), payload(std::move(bytes)) {}

RpcData::~RpcData() = default;

RpcRequest::RpcRequest(uint32_t requestId, std::string methodName, std::string bytes)
    : RpcData(requestId, std::move(methodName), true, std::move(bytes)) {}

RpcRequest::RpcRequest(uint32_t requestId, std::string methodName,
                       const std::shared_ptr<Bytes>& bytes)
    : RpcData(requestId, std::move(methodName), true,
              bytes ? std::string(bytes->begin(), bytes->end()) : std::string()) {}

RpcResponse::RpcResponse(uint32_t requestId, std::string methodName, std::string bytes,
                         RpcStatus result)
    : RpcData(requestId, std::move(methodName), false, std::move(bytes)), status(result) {}

RpcResponse::RpcResponse(uint32_t requestId, std::string methodName,
                         const std::shared_ptr<Bytes>& bytes)
    : RpcData(requestId, std::move(methodName), false, std::string()), status(RpcStatus::Success) {
  // The status arrives as the last payload byte: the bytes 'o', 'k', 0 give the payload "ok" and
  // status 0. With no bytes the payload stays empty and the status stays Success.
  if (bytes && !bytes->empty()) {
    payload.assign(bytes->begin(), bytes->end() - 1);
    status = static_cast<RpcStatus>(bytes->back());
  }
}

const std::string Marker = "$$##**";
const std::string PublishPrefix = Marker + "PUBLISH" + Marker;
const std::string RemotePublishMethod = Marker + "REMOTE_PUBLISH";
const std::string SubscribeMethod = Marker + "SUBSCRIBE";
const std::string UnsubscribeMethod = Marker + "UNSUBSCRIBE";

std::string PublishMethodName(const std::string& topic) { return PublishPrefix + topic; }

// Splits at each marker and drops empty pieces: "$$##**PUBLISH$$##**news" gives PUBLISH and news,
// so news is returned. Other shapes give an empty string, among them an empty topic and a topic
// such as "a$$##**b", which makes three pieces.
std::string TopicFromPublishName(const std::string& method) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = method.find(Marker, start);
    std::string piece = method.substr(start, at == std::string::npos ? at : at - start);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (at == std::string::npos) break;
    start = at + Marker.size();
  }
  if (pieces.size() == 2 && pieces[0] == "PUBLISH") return pieces[1];
  return {};
}

// Topic "a", retained, with message "hi" becomes 'a', 0, 1, 'h', 'i'. The topic must not contain a
// zero byte, because decoding ends it at the first one; the message may.
std::string EncodePublication(const Publication& publication) {
  std::string payload = publication.topic;
  payload.push_back('\0');
  payload.push_back(publication.retain ? '\1' : '\0');
  payload += publication.message;
  return payload;
}

std::optional<Publication> DecodePublication(const std::string& payload) {
  size_t zero = payload.find('\0');
  if (zero == std::string::npos) return std::nullopt;
  Publication publication;
  publication.topic = payload.substr(0, zero);
  // A payload that stops at the separator or at the retain byte still decodes; the absent fields
  // keep their initial values.
  if (zero + 1 < payload.size()) publication.retain = payload[zero + 1] != '\0';
  if (zero + 2 < payload.size()) publication.message = payload.substr(zero + 2);
  return publication;
}

}  // namespace Tessel::Rpc
