/*
 * Public face of the server: settings and control calls go straight to HttpServerImpl, while the
 * Add methods pass through Register into its router. Set the address and certificate and add the
 * handlers before Start, which binds with what was set and closes registration. HTTP handlers are
 * stored as a pair of pointers, synchronous first and asynchronous second, with the unused one
 * null; dispatch picks the kind by which is set.
 */
#include "tessel/http/http_server.h"

#include "http_server_impl.h"

namespace Tessel::Http {
namespace {

// Stores a non-empty handler through `add` while the server is not running.
template <class Handler, class Add>
bool Register(HttpServerImpl& impl, Handler handler, Add add) {
  // Null once Start has succeeded, and still null after Stop, which leaves the started flag set.
  Router* router = impl.RouterForRegistration();
  if (!router || !handler) return false;
  add(*router, std::move(handler));
  return true;
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_unique<HttpServerImpl>()) {}

HttpServer::~HttpServer() = default;

// Start opens a TLS endpoint only when both paths are non-empty, and a plain one otherwise.
void HttpServer::SetCertificate(const std::string& certificateFile,
                                const std::string& privateKeyFile) {
  impl_->SetCertificate(certificateFile, privateKeyFile);
}

void HttpServer::SetAddress(const std::string& ip, uint16_t port) { impl_->SetAddress(ip, port); }

// Throws std::logic_error if already started and std::system_error if it cannot listen; after the
// latter the server counts as not started, so Start can be tried again. A threadCount of 0 runs
// one worker.
void HttpServer::Start(uint32_t threadCount) { impl_->Start(threadCount); }

uint16_t HttpServer::GetPort() const { return impl_->GetPort(); }

bool HttpServer::IsSecure() const { return impl_->IsSecure(); }

// Joins the workers, except the calling thread when a handler stops its own server.
void HttpServer::Stop() { impl_->Stop(); }

bool HttpServer::AddHttpHandler(HttpMethod method, const std::string& pattern,
                                HttpHandler handler) {
  return Register(*impl_, std::move(handler), [&](Router& router, auto h) {
    router.AddHttpHandler(method, pattern, {std::make_shared<HttpHandler>(std::move(h)), nullptr});
  });
}

bool HttpServer::AddHttpHandler(const std::string& pattern, HttpHandler handler) {
  return Register(*impl_, std::move(handler), [&](Router& router, auto h) {
    router.AddAnyMethodHandler(pattern, {std::make_shared<HttpHandler>(std::move(h)), nullptr});
  });
}

bool HttpServer::AddAsyncHttpHandler(HttpMethod method, const std::string& pattern,
                                     AsyncHttpHandler handler) {
  return Register(*impl_, std::move(handler), [&](Router& router, auto h) {
    router.AddHttpHandler(method, pattern,
                          {nullptr, std::make_shared<AsyncHttpHandler>(std::move(h))});
  });
}

bool HttpServer::AddAsyncHttpHandler(const std::string& pattern, AsyncHttpHandler handler) {
  return Register(*impl_, std::move(handler), [&](Router& router, auto h) {
    router.AddAnyMethodHandler(pattern,
                               {nullptr, std::make_shared<AsyncHttpHandler>(std::move(h))});
  });
}

bool HttpServer::AddWebsocketOpenHandler(const std::string& pattern, WebsocketHandler handler) {
  return Register(*impl_, std::move(handler),
                  [&](Router& router, auto h) { router.AddOpenHandler(pattern, std::move(h)); });
}

bool HttpServer::AddWebsocketCloseHandler(const std::string& pattern, WebsocketHandler handler) {
  return Register(*impl_, std::move(handler),
                  [&](Router& router, auto h) { router.AddCloseHandler(pattern, std::move(h)); });
}

// Without a message handler for its resource, a connection is closed when a message arrives.
bool HttpServer::AddWebsocketMessageHandler(const std::string& pattern,
                                            WebsocketMessageHandler handler) {
  return Register(*impl_, std::move(handler),
                  [&](Router& router, auto h) { router.AddMessageHandler(pattern, std::move(h)); });
}

// Without a validate handler, a handshake is accepted only if the router has a WebSocket handler
// for the resource.
bool HttpServer::AddWebsocketValidateHandler(const std::string& pattern,
                                             WebsocketValidateHandler handler) {
  return Register(*impl_, std::move(handler), [&](Router& router, auto h) {
    router.AddValidateHandler(pattern, std::move(h));
  });
}

}  // namespace Tessel::Http
