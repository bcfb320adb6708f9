// One open WebSocket connection as its handlers see it. The server makes a
// new wrapper for every event: compare connections by Id, not by address.
//
// Threading: the headers and Id do not change; SendText, SendBinary and
// Close may be called from any thread, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/http/http_request.h"

namespace Tessel::Http {

class EngineConnection;

class WebsocketConnection {
 public:
  // Made by the server; copies the upgrade request's headers.
  WebsocketConnection(HeaderMap headers, std::shared_ptr<EngineConnection> connection);
  WebsocketConnection(const WebsocketConnection&) = delete;
  WebsocketConnection& operator=(const WebsocketConnection&) = delete;

  // Headers of the upgrade request.
  const HeaderMap& Headers() const { return headers_; }
  // Empty when the header is absent.
  const std::string& Header(std::string_view name) const;
  // The same for every wrapper of one connection while it lives.
  uintptr_t Id() const;

  // Safe from any thread; the message is queued to go out in order. False
  // when the connection is not open, the server has stopped, the message is
  // over kMaxWebsocketMessageBytes, or the application's messages not yet
  // queued would pass kMaxWebsocketBacklogBytes (try again later). A
  // connection whose client does not read what is queued is closed (1008)
  // once its queue would pass that bound.
  bool SendText(const std::string& text);
  bool SendBinary(const std::string& data);
  // Starts the closing handshake; 1005 sends a close frame without a code.
  void Close(uint16_t code = 1000, const std::string& reason = std::string());

 private:
  HeaderMap headers_;
  std::shared_ptr<EngineConnection> connection_;
};

}  // namespace Tessel::Http
