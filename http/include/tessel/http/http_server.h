// An embeddable HTTP/1.1 and WebSocket server on one IPv4 address and port,
// in plain text or over TLS, served by a fixed set of worker threads.
//
//   HttpServer server;
//   server.AddHttpHandler(HttpMethod::Get, "/hello",
//                         [](const HttpRequest&, HttpResponse& r) { r.SetBody("hello"); });
//   server.Start(2);  // 127.0.0.1 and a port the system chooses: GetPort()
//
// A handler that throws answers 500 with the error's text as the body; a
// request without a handler answers 404. Every plain HTTP answer closes its
// connection ("Connection: close").
//
// Threading: the owner sets the server up, registers its handlers, starts
// and stops it, one call at a time (a handler may call Stop). Handlers run
// on the worker threads, concurrently when there are several.
// Errors: Start throws (see there); registration returns false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessel/http/http_request.h"
#include "tessel/http/http_response.h"
#include "tessel/http/router.h"
#include "tessel/http/websocket_connection.h"

namespace Tessel::Http {

class HttpServerImpl;

class HttpServer {
 public:
  HttpServer();
  // Stops a started server first; open connections are dropped.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // With both paths non-empty at Start the server speaks TLS (1.2 and
  // newer). Both PEM files are read for each new connection, so replacing
  // them takes effect without a restart; a file that cannot be loaded drops
  // that connection only.
  void SetCertificate(const std::string& certificateFile, const std::string& privateKeyFile);
  // Dotted IPv4 text (no name lookup); port 0 lets the system choose.
  // Default 127.0.0.1, port 0.
  void SetAddress(const std::string& ip, uint16_t port);

  // Listens and starts `threadCount` workers (0 counts as 1). Throws
  // std::system_error when the address is not IPv4 text or cannot be
  // listened on (no worker has started then, and Start may be tried again),
  // std::logic_error when the server was started already.
  void Start(uint32_t threadCount);
  // The listening port (the chosen one after port 0); 0 when not listening.
  uint16_t GetPort() const;
  // True once started with TLS.
  bool IsSecure() const;
  // Stops listening and joins the workers; connections still open are left
  // as they are until the server is destroyed. Does nothing on a server that
  // is not running. A handler may call it: its own worker is then joined by
  // the destructor.
  void Stop();

  // Registration, before Start: false (and nothing stored) once the server
  // has started or for an empty handler. A pattern's final "*" matches
  // whatever its node does not know; a new registration for a pattern
  // replaces the old one.
  bool AddHttpHandler(HttpMethod method, const std::string& pattern, HttpHandler handler);
  bool AddHttpHandler(const std::string& pattern, HttpHandler handler);  // any method
  bool AddAsyncHttpHandler(HttpMethod method, const std::string& pattern, AsyncHttpHandler handler);
  bool AddAsyncHttpHandler(const std::string& pattern, AsyncHttpHandler handler);
  // WebSocket handlers are found by the whole upgrade resource, query
  // included. Without a validate handler an upgrade is accepted when any
  // WebSocket handler knows its resource; a message without a handler closes
  // the connection.
  bool AddWebsocketOpenHandler(const std::string& pattern, WebsocketHandler handler);
  bool AddWebsocketCloseHandler(const std::string& pattern, WebsocketHandler handler);
  bool AddWebsocketMessageHandler(const std::string& pattern, WebsocketMessageHandler handler);
  bool AddWebsocketValidateHandler(const std::string& pattern, WebsocketValidateHandler handler);

 private:
  std::unique_ptr<HttpServerImpl> impl_;
};

}  // namespace Tessel::Http
