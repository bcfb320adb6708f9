// The web-framework server: the library's server (cpp-httplib's) with a
// connection engine of our own. The library parses and routes; the engine
// owns each accepted connection, since the library's own connection loop
// drops pipelined requests, lets a client that trickles its headers hold a
// worker forever, reads any body the client sends and cannot be told to end
// its connections. A server made here:
//   - reads requests from one buffer per connection, so requests pipelined
//     in one write are all answered, in order;
//   - wants the request line and headers whole within
//     kRequestHeaderDeadline and within kMaxRequestHeaderBytes;
//   - answers a body beyond kMaxRequestBodyBytes 413 (400 when it is
//     chunked) without reading it, and refuses a compressed body, which the
//     library would inflate without a bound; the connection is closed after
//     such an answer;
//   - never lets a connection wait for a worker: when every worker is busy
//     (a kept-alive connection holds one while it idles) another starts, up
//     to 256 at once; workers beyond the asked-for count end after a while
//     without work;
//   - keeps its listening port to itself, with the system's largest backlog
//     once WidenBacklog is called after the bind;
//   - ends every connection at once on CloseAll.
//
//   Http::CrowServer made = Http::MakeCrowServer(workers, certificate, privateKey);
//   if (!made.server->is_valid()) return;  // e.g. unreadable TLS files
//   made.server->Get("/who", handler);
//   if (!made.server->bind_to_port(ip, port)) return;
//   made.connections->WidenBacklog();
//   std::thread serving([&] { made.server->listen_after_bind(); });
//   ...
//   made.connections->CloseAll();  // kept-alive and trickling clients too
//   made.server->stop();
//   serving.join();
//
// Threading: the library serves each connection on a worker of the server's
// task queue, one worker per connection; CloseAll and WidenBacklog may be
// called from any thread, as the library's stop may.
// Errors: as the library reports them (is_valid() is false for a TLS server
// whose files cannot be read or whose TLS policy cannot be set; bind and
// listen return their outcome). A connection that breaks a limit is
// answered and closed; nothing is thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace Tessel::Http {

// The accepted connections of one server.
class CrowConnections {
 public:
  static constexpr std::chrono::seconds kRequestHeaderDeadline{5};

  virtual ~CrowConnections();
  // Ends every connection, now and from now on: their reads and writes fail.
  virtual void CloseAll() = 0;
  // After a successful bind: the system's largest listen backlog.
  virtual void WidenBacklog() = 0;
};

struct CrowServer {
  std::shared_ptr<httplib::Server> server;
  std::shared_ptr<CrowConnections> connections;
};

// A server of the library, plain or, with both PEM files named, TLS under
// the framework's policy (tls_policy.h), whose connections at least
// `workers` workers serve (0 counts as 1).
CrowServer MakeCrowServer(size_t workers, const std::string& certificate = std::string(),
                          const std::string& privateKey = std::string());

}  // namespace Tessel::Http
