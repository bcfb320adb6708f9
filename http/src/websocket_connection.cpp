/*
 * Pairs the headers given at construction with an engine connection, which does the sending and
 * closing.
 */
#include "tessel/http/websocket_connection.h"

#include "engine_connection.h"

namespace Tessel::Http {

WebsocketConnection::WebsocketConnection(HeaderMap headers,
                                         std::shared_ptr<EngineConnection> connection)
    : headers_(std::move(headers)), connection_(std::move(connection)) {}

const std::string& WebsocketConnection::Header(std::string_view name) const {
  // Static, because the method returns a reference: a missing header needs a string that outlives
  // the call.
  static const std::string kEmpty;
  auto header = headers_.find(name);
  return header != headers_.end() ? header->second : kEmpty;
}

uintptr_t WebsocketConnection::Id() const { return connection_->Id(); }

bool WebsocketConnection::SendText(const std::string& text) {
  // The flag tells the engine connection whether the message is binary.
  return connection_->Send(text, false);
}

bool WebsocketConnection::SendBinary(const std::string& data) {
  return connection_->Send(data, true);
}

void WebsocketConnection::Close(uint16_t code, const std::string& reason) {
  connection_->Close(code, reason);
}

}  // namespace Tessel::Http
