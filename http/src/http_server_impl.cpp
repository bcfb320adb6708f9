// The protocol engine under HttpServer: the event loop, the plain or TLS
// endpoint and the callbacks that dispatch to the router. The only source
// file that includes the engine's headers, which are heavy to compile.
#include "http_server_impl.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/logger/stub.hpp>
#include <websocketpp/server.hpp>

#include "engine_connection.h"
#include "handler_error.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/thread/thread_name.h"
#include "tessel/http/http_request.h"
#include "tessel/http/http_response.h"
#include "tessel/http/limits.h"
#include "tessel/http/tls_policy.h"
#include "tessel/http/websocket_connection.h"
#include "tessel/socket/native.h"

namespace Tessel::Http {

using Tcp = boost::asio::ip::tcp;

struct EventLoop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
};

// The engine's configurations with its logging compiled out: the server
// writes no engine log, and the engine's loggers would otherwise take a
// shared lock for every line they drop.
template <class Base>
struct QuietConfig : Base {
  using alog_type = websocketpp::log::stub;
  using elog_type = websocketpp::log::stub;
  // What the server keeps with each engine connection.
  struct connection_base {
    // Set while the WebSocket connection is open; read by senders on any
    // thread, which must not touch the engine's own state.
    std::atomic<bool> websocketOpen{false};
    // Bytes the application has handed over that the strand has not yet
    // queued: part of the connection's backlog.
    std::atomic<size_t> websocketHandedOver{0};
  };
  struct transport_config : Base::transport_config {
    using alog_type = websocketpp::log::stub;
    using elog_type = websocketpp::log::stub;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

struct PlainConfig : QuietConfig<websocketpp::config::asio> {};
struct TlsConfig : QuietConfig<websocketpp::config::asio_tls> {};

namespace {

template <class Config>
using EngineServer = websocketpp::server<Config>;
template <class Config>
using EnginePtr = typename EngineServer<Config>::connection_ptr;

// After a failed accept (out of descriptors, say) the next waits this long,
// so that a listener that cannot accept does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// A HEAD answer keeps the length its body would have had, without the body.
template <class Config>
void DropBodyOfHead(const EnginePtr<Config>& connection) {
  if (connection->get_request().get_method() != "HEAD") return;
  const size_t length = connection->get_response().get_body().size();
  if (length == 0) return;
  connection->set_body(std::string());
  connection->replace_header("Content-Length", std::to_string(length));
}

// On the connection's strand, where the engine changes its send queue: the
// queue may be read only there.
template <class Config>
bool OverBacklog(const EnginePtr<Config>& connection, size_t adding) {
  if (connection->get_buffered_amount() + adding <= kMaxWebsocketBacklogBytes) return false;
  if (connection->websocketOpen.exchange(false)) {
    TESSEL_LOG(2) << "HttpServer: WebSocket client " << connection->get_remote_endpoint()
                  << " does not read what it is sent; closing it (1008)";
    std::error_code ignored;
    connection->close(websocketpp::close::status::policy_violation, "slow consumer", ignored);
  }
  return true;
}

// One engine connection as responses and WebSocket wrappers use it.
template <class Config>
class EngineConnectionOf final : public EngineConnection {
 public:
  EngineConnectionOf(std::shared_ptr<EventLoop> loop, EnginePtr<Config> connection)
      : loop_(std::move(loop)), connection_(std::move(connection)) {}

  // The engine refuses changes once the answer is on its way; so do these.
  void SetStatus(int status) override {
    Change([&] {
      connection_->set_status(static_cast<websocketpp::http::status_code::value>(status));
    });
  }
  int Status() const override { return connection_->get_response_code(); }
  void SetBody(const std::string& body) override {
    Change([&] { connection_->set_body(body); });
  }
  const std::string& Body() const override { return connection_->get_response().get_body(); }
  void SetHeader(const std::string& name, const std::string& value) override {
    Change([&] { connection_->replace_header(name, value); });
  }
  void AddHeader(const std::string& name, const std::string& value) override {
    Change([&] { connection_->append_header(name, value); });
  }
  std::string Header(const std::string& name) const override {
    return connection_->get_response_header(name);
  }
  void Defer() override { connection_->defer_http_response(); }
  void SendDeferred() override {
    sent_ = true;
    // On the connection's strand, after the handler's callback has returned.
    boost::asio::post(*connection_->get_strand(), [connection = connection_] {
      DropBodyOfHead<Config>(connection);
      std::error_code ignored;
      connection->send_http_response(ignored);
    });
  }

  // Queued on the strand, which alone may look at the engine's send queue;
  // a message that would take the queue past its bound closes the
  // connection instead of growing it.
  bool Send(const std::string& payload, bool binary) override {
    if (loop_->context.stopped() || !connection_->websocketOpen) return false;
    const size_t size = payload.size();
    if (size > kMaxWebsocketMessageBytes) return false;
    if (connection_->websocketHandedOver.fetch_add(size) + size > kMaxWebsocketBacklogBytes) {
      connection_->websocketHandedOver -= size;
      return false;
    }
    auto opcode = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
    boost::asio::post(*connection_->get_strand(), [connection = connection_, payload, opcode] {
      connection->websocketHandedOver -= payload.size();
      if (OverBacklog<Config>(connection, payload.size())) return;
      connection->send(payload, opcode);  // fails only on a connection that closed meanwhile
    });
    return true;
  }
  void Close(uint16_t code, const std::string& reason) override {
    boost::asio::post(*connection_->get_strand(), [connection = connection_, code, reason] {
      std::error_code ignored;
      connection->close(code, reason, ignored);
    });
  }
  uintptr_t Id() const override { return reinterpret_cast<uintptr_t>(connection_.get()); }

 private:
  template <class F>
  void Change(F change) {
    if (sent_) return;
    try {
      change();
    } catch (const websocketpp::exception&) {
      // The connection is past the point where its answer can change.
    }
  }

  // Declared first so that the connection is destroyed before its loop.
  std::shared_ptr<EventLoop> loop_;
  EnginePtr<Config> connection_;
  std::atomic<bool> sent_{false};
};

// A server TLS context that loads its certificate chain and private key
// from PEM files at each handshake.
class TlsContext : public boost::asio::ssl::context {
 public:
  TlsContext(std::string certificateFile, std::string privateKeyFile)
      : context(tls_server),
        certificateFile_(std::move(certificateFile)),
        privateKeyFile_(std::move(privateKeyFile)) {}

  static int LoadFiles(SSL* ssl, void* self) {
    auto& files = *static_cast<TlsContext*>(self);
    if (SSL_use_certificate_chain_file(ssl, files.certificateFile_.c_str()) == 1 &&
        SSL_use_PrivateKey_file(ssl, files.privateKeyFile_.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_check_private_key(ssl) == 1) {
      return 1;
    }
    TESSEL_LOG(3) << "HttpServer: cannot load the TLS certificate " << files.certificateFile_
                  << " with the private key " << files.privateKeyFile_ << ", connection dropped";
    return 0;
  }

 private:
  const std::string certificateFile_;
  const std::string privateKeyFile_;
};

void RunWorker(EventLoop& loop) {
  SetThreadName("HttpServer");
  for (;;) {
    try {
      loop.context.run();
      return;
    } catch (...) {
      TESSEL_LOG(3) << "HttpServer worker: " << CurrentExceptionText();
    }
  }
}

// The engine reports every listen failure as one generic transport error;
// repeating the attempt on a bare socket tells why.
std::error_code ListenFailure(const Tcp::endpoint& at, std::error_code engineError) {
  boost::asio::io_context context;
  Tcp::acceptor probe(context);
  boost::system::error_code error;
  probe.open(at.protocol(), error);
  std::error_code prepared;
  if (!error)
    prepared =
        Socket::Native::PrepareToListen(static_cast<Socket::Native::Handle>(probe.native_handle()));
  if (prepared) return prepared;
  if (!error) probe.bind(at, error);
  if (!error) probe.listen(Tcp::acceptor::max_listen_connections, error);
  // The system's code in the socket layer's words (Asio's own category
  // reads Winsock's codes as "Unknown error" under MinGW).
  if (error && error.category() == boost::system::system_category()) {
    return Socket::Native::ErrorCode(error.value());
  }
  return error ? std::error_code(error) : engineError;
}

}  // namespace

template <class Config>
class Endpoint {
 public:
  Endpoint(std::shared_ptr<EventLoop> loop, const Router& router, std::string certificateFile,
           std::string privateKeyFile)
      : loop_(std::move(loop)),
        router_(router),
        certificateFile_(std::move(certificateFile)),
        privateKeyFile_(std::move(privateKeyFile)),
        acceptPause_(loop_->context) {}

  // Throws std::system_error.
  void Listen(const std::string& address, uint16_t port) {
    using websocketpp::connection_hdl;
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.init_asio(&loop_->context);
    // A restarted server must be able to bind while connections it closed
    // linger; a port another socket listens on stays refused.
    server_.set_tcp_pre_bind_handler([](const auto& acceptor) {
      return Socket::Native::PrepareToListen(
          static_cast<Socket::Native::Handle>(acceptor->native_handle()));
    });
    if constexpr (std::is_same_v<Config, TlsConfig>) {
      server_.set_tls_init_handler([this](connection_hdl) { return OnTlsInit(); });
    }
    server_.set_message_handler(
        [this](connection_hdl hdl, typename EngineServer<Config>::message_ptr message) {
          OnMessage(hdl, message);
        });
    server_.set_open_handler(
        [this](connection_hdl hdl) { OnWebsocketEvent(hdl, &Router::FindOpenHandler); });
    server_.set_close_handler(
        [this](connection_hdl hdl) { OnWebsocketEvent(hdl, &Router::FindCloseHandler); });
    server_.set_validate_handler([this](connection_hdl hdl) { return OnValidate(hdl); });
    server_.set_http_handler([this](connection_hdl hdl) { OnHttp(hdl); });
    server_.set_ping_handler([this](connection_hdl hdl, std::string) { return OnPing(hdl); });
    server_.set_max_http_body_size(kMaxRequestBodyBytes);
    server_.set_max_message_size(kMaxWebsocketMessageBytes);

    boost::system::error_code badAddress;
    auto ip = boost::asio::ip::make_address_v4(address, badAddress);
    if (badAddress) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "HttpServer: not a dotted IPv4 address: \"" + address + "\"");
    }
    Tcp::endpoint at(ip, port);
    std::error_code error;
    server_.listen(at, error);
    if (error) {
      throw std::system_error(ListenFailure(at, error), "HttpServer cannot listen on " + address +
                                                            ":" + std::to_string(port));
    }
    if (!Accept()) throw std::system_error(error, "HttpServer cannot accept on " + address);
  }

  uint16_t Port() {
    boost::system::error_code error;
    auto local = server_.get_local_endpoint(error);
    return error ? 0 : local.port();
  }

  void StopListening() {
    std::error_code notListening;
    server_.stop_listening(notListening);
  }

 private:
  // The engine's own accept loop retries a failed accept at once, which
  // spins while the process is out of descriptors; this one pauses first.
  bool Accept() {
    auto connection = server_.get_connection();
    if (!connection) return false;
    std::error_code error;
    server_.async_accept(
        connection,
        [this, connection](const std::error_code& accepted) { OnAccepted(connection, accepted); },
        error);
    if (error) connection->terminate(std::error_code());
    return !error;
  }

  void OnAccepted(const EnginePtr<Config>& connection, const std::error_code& error) {
    if (!error) {
      connection->start();
      Accept();
      return;
    }
    connection->terminate(error);
    if (error == websocketpp::error::operation_canceled || !server_.is_listening()) return;
    acceptPause_.expires_after(kAcceptRetryPause);
    acceptPause_.async_wait([this](const boost::system::error_code& cancelled) {
      if (!cancelled && server_.is_listening()) Accept();
    });
  }

  EnginePtr<Config> ConnectionOf(websocketpp::connection_hdl hdl) {
    std::error_code gone;
    return server_.get_con_from_hdl(hdl, gone);
  }

  std::shared_ptr<EngineConnection> Engine(const EnginePtr<Config>& connection) {
    return std::make_shared<EngineConnectionOf<Config>>(loop_, connection);
  }

  std::shared_ptr<WebsocketConnection> Wrap(const EnginePtr<Config>& connection) {
    const auto& headers = connection->get_request().get_headers();
    return std::make_shared<WebsocketConnection>(HeaderMap(headers.begin(), headers.end()),
                                                 Engine(connection));
  }

  void OnHttp(websocketpp::connection_hdl hdl) {
    EnginePtr<Config> connection = ConnectionOf(hdl);
    if (!connection) return;
    // The engine closes every plain HTTP connection after its answer.
    connection->replace_header("Connection", "close");
    const auto& uri = connection->get_uri();
    auto [path, params] = SplitQuery(uri->get_resource());
    const auto& engineRequest = connection->get_request();
    auto handlers = router_.FindHttpHandler(path, ParseHttpMethod(engineRequest.get_method()));
    bool sync = handlers && handlers->first && *handlers->first;
    bool async = handlers && handlers->second && *handlers->second;
    if (!sync && !async) {
      connection->set_status(websocketpp::http::status_code::not_found);
      return;
    }
    HttpRequest request(engineRequest, std::move(path), std::move(params), uri->get_host(),
                        uri->get_port(), uri->get_secure());
    if (sync) {
      HttpResponse response(Engine(connection));
      try {
        (*handlers->first)(request, response);
      } catch (...) {
        Fail(request, response);
      }
      DropBodyOfHead<Config>(connection);
    } else {
      auto response = std::make_shared<AsyncHttpResponse>(Engine(connection));
      auto handed = response;
      try {
        (*handlers->second)(request, handed);
      } catch (...) {
        Fail(request, *response);
      }
    }
  }

  // Inside a catch block: the answer keeps what the handler set, except
  // body and status.
  static void Fail(const HttpRequest& request, HttpResponse& response) {
    std::string text = HandlerErrorText();
    TESSEL_LOG(3) << "HttpServer: handler of " << request.MethodText() << " " << request.Path()
                  << " failed: " << text;
    response.SetBody(text);
    response.SetStatus(500);
  }

  bool OnValidate(websocketpp::connection_hdl hdl) {
    EnginePtr<Config> connection = ConnectionOf(hdl);
    if (!connection) return false;
    const std::string& resource = connection->get_resource();
    auto validate = router_.FindValidateHandler(resource);
    if (!validate || !*validate) return router_.HasWebsocketHandler(resource);
    try {
      return (*validate)(Wrap(connection));
    } catch (...) {
      TESSEL_LOG(3) << "HttpServer: WebSocket validate handler of " << resource
                    << " failed: " << CurrentExceptionText();
      return false;
    }
  }

  void OnWebsocketEvent(websocketpp::connection_hdl hdl,
                        std::shared_ptr<WebsocketHandler> (Router::*find)(std::string_view) const) {
    EnginePtr<Config> connection = ConnectionOf(hdl);
    if (!connection) return;
    connection->websocketOpen = find == &Router::FindOpenHandler;
    auto handler = (router_.*find)(connection->get_resource());
    if (!handler || !*handler) return;
    try {
      (*handler)(Wrap(connection));
    } catch (...) {
      TESSEL_LOG(3) << "HttpServer: WebSocket handler of " << connection->get_resource()
                    << " failed: " << CurrentExceptionText();
    }
  }

  void OnMessage(websocketpp::connection_hdl hdl,
                 const typename EngineServer<Config>::message_ptr& message) {
    EnginePtr<Config> connection = ConnectionOf(hdl);
    if (!connection) return;
    auto handler = router_.FindMessageHandler(connection->get_resource());
    if (!handler || !*handler) {
      std::error_code ignored;
      connection->close(websocketpp::close::status::no_status, "", ignored);
      return;
    }
    try {
      (*handler)(Wrap(connection), message->get_payload(),
                 message->get_opcode() == websocketpp::frame::opcode::binary);
    } catch (...) {
      TESSEL_LOG(3) << "HttpServer: WebSocket message handler of " << connection->get_resource()
                    << " failed: " << CurrentExceptionText();
    }
  }

  // Pings are answered while the connection's backlog leaves room; past it
  // the connection is closed and no more pongs are queued.
  bool OnPing(websocketpp::connection_hdl hdl) {
    EnginePtr<Config> connection = ConnectionOf(hdl);
    return connection && !OverBacklog<Config>(connection, 0);
  }

  // A fresh context per connection. The engine makes the connection (and
  // so calls this) before it accepts, so the files are read only during the
  // handshake: a file that cannot be loaded fails that handshake alone, and
  // a replaced file serves the next one.
  std::shared_ptr<boost::asio::ssl::context> OnTlsInit() {
    namespace ssl = boost::asio::ssl;
    try {
      auto context = std::make_shared<TlsContext>(certificateFile_, privateKeyFile_);
      // TLS 1.0 and 1.1 are broken and refused by current clients; so are
      // suites without forward secrecy.
      if (!ApplyTlsPolicy(context->native_handle())) {
        throw std::runtime_error("cannot apply the TLS policy");
      }
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::single_dh_use);
      context->set_verify_mode(ssl::verify_none);
      SSL_CTX_set_cert_cb(context->native_handle(), &TlsContext::LoadFiles, context.get());
      return context;
    } catch (const std::exception& e) {
      TESSEL_LOG(3) << "HttpServer: no TLS context: " << e.what();
      return nullptr;
    }
  }

  std::shared_ptr<EventLoop> loop_;
  const Router& router_;
  const std::string certificateFile_;
  const std::string privateKeyFile_;
  EngineServer<Config> server_;
  boost::asio::steady_timer acceptPause_;
};

HttpServerImpl::HttpServerImpl() : loop_(std::make_shared<EventLoop>()) {}

HttpServerImpl::~HttpServerImpl() {
  Stop();
  for (auto& worker : workers_) {
    // Only a server destroyed by its own handler gets here with a live
    // worker; that worker holds the loop until its handler returns.
    if (worker.joinable()) worker.detach();
  }
}

void HttpServerImpl::SetCertificate(const std::string& certificateFile,
                                    const std::string& privateKeyFile) {
  certificateFile_ = certificateFile;
  privateKeyFile_ = privateKeyFile;
}

void HttpServerImpl::SetAddress(const std::string& ip, uint16_t port) {
  address_ = ip;
  port_ = port;
}

template <class Config>
void HttpServerImpl::Listen(std::unique_ptr<Endpoint<Config>>& endpoint) {
  auto candidate =
      std::make_unique<Endpoint<Config>>(loop_, router_, certificateFile_, privateKeyFile_);
  candidate->Listen(address_, port_);
  endpoint = std::move(candidate);
}

void HttpServerImpl::Start(uint32_t threadCount) {
  if (started_) throw std::logic_error("HttpServer: already started");
  if (!certificateFile_.empty() && !privateKeyFile_.empty()) {
    Listen(tls_);
  } else {
    Listen(plain_);
  }
  started_ = true;
  for (uint32_t i = 0; i < std::max(threadCount, 1u); ++i) {
    workers_.emplace_back([loop = loop_] { RunWorker(*loop); });
  }
}

uint16_t HttpServerImpl::GetPort() const {
  if (tls_) return tls_->Port();
  if (plain_) return plain_->Port();
  return 0;
}

bool HttpServerImpl::IsSecure() const { return tls_ != nullptr; }

void HttpServerImpl::Stop() {
  if (!started_) return;
  loop_->work.reset();
  loop_->context.stop();
  // A handler that stops its own server cannot join its own thread.
  auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != self) worker.join();
  }
  // With the loop's threads gone (or inside a handler), the listener is ours.
  if (tls_) tls_->StopListening();
  if (plain_) plain_->StopListening();
}

Router* HttpServerImpl::RouterForRegistration() { return started_ ? nullptr : &router_; }

}  // namespace Tessel::Http
