// The server behind HttpServer: its settings, router, workers and the
// engine's endpoints, which only http_server_impl.cpp sees whole.
//
// Threading: as HttpServer (http_server.h); the router is read without a
// lock once started, and not written after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/http/router.h"

namespace Tessel::Http {

// Defined with the engine in http_server_impl.cpp, the one source file that
// includes the engine's headers.
struct EventLoop;
struct PlainConfig;
struct TlsConfig;
template <class Config>
class Endpoint;

class HttpServerImpl {
 public:
  HttpServerImpl();
  ~HttpServerImpl();

  void SetCertificate(const std::string& certificateFile, const std::string& privateKeyFile);
  void SetAddress(const std::string& ip, uint16_t port);
  void Start(uint32_t threadCount);
  uint16_t GetPort() const;
  bool IsSecure() const;
  void Stop();

  // Null once the server has started: the trees are read without a lock.
  Router* RouterForRegistration();

 private:
  template <class Config>
  void Listen(std::unique_ptr<Endpoint<Config>>& endpoint);

  std::string certificateFile_;
  std::string privateKeyFile_;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::vector<std::thread> workers_;
  // Shared with the connections handed to the application, which may outlive
  // the server: an engine connection must not outlive its event loop.
  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<Endpoint<PlainConfig>> plain_;
  std::unique_ptr<Endpoint<TlsConfig>> tls_;
  Router router_;
  std::atomic<bool> started_{false};
};

}  // namespace Tessel::Http
