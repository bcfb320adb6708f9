// The web-framework server as CrowHttpServerSystem runs it: the library
// parses and routes, this owns each accepted connection. The library's own
// connection loop drops pipelined requests, lets a client that trickles its
// headers hold a worker forever, reads any body the client sends and cannot
// be told to end its connections; so every server made here serves its
// connections through CrowConnections instead:
//   - requests are read from one buffer per connection, so requests
//     pipelined in one write are all answered, in order;
//   - the request line and headers must arrive whole within
//     kRequestHeaderDeadline and fit in Http::kMaxRequestHeaderBytes;
//   - a body beyond Http::kMaxRequestBodyBytes is answered 413 (400 when it
//     is chunked) without being read, and a compressed body is refused,
//     since the library would inflate it without a bound; the connection
//     is closed after such an answer;
//   - CloseAll ends every connection at once, for Stop;
//   - the listening socket gets the system's largest backlog.
// Threading: Serve runs on the library's connection workers, one call per
// connection; CloseAll and the listener calls may come from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Tessel {

class CrowConnections {
 public:
  static constexpr std::chrono::seconds kRequestHeaderDeadline{5};

  struct Timeouts {
    std::chrono::milliseconds keepAlive;  // idle wait for a further request
    std::chrono::milliseconds read;       // any one read
    std::chrono::milliseconds write;      // any one write
  };
  // The library's processing of one request read from `stream`.
  using ProcessRequest =
      std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                         const std::function<void(httplib::Request&)>& setup)>;

  // Serves the accepted socket `fd` (plain, or TLS through `tls`) until its
  // client is done, at most `maxRequests` requests; closes it. True when the
  // last request was answered.
  bool Serve(socket_t fd, SSL_CTX* tls, const Timeouts& timeouts, size_t maxRequests,
             const ProcessRequest& process);
  // Ends every connection, now and from now on: their reads and writes fail.
  void CloseAll();

  // The library's socket-options hook for the listening socket: address
  // reuse for a restart beside TIME_WAIT connections, but never the port
  // sharing the library would ask for, so that a port in use is refused.
  void OnListeningSocket(socket_t fd);
  // After a successful bind: the system's largest listen backlog.
  void WidenBacklog();

 private:
  bool Add(socket_t fd);
  void Remove(socket_t fd);

  std::mutex mutex_;
  std::set<socket_t> open_;
  bool closing_ = false;
  socket_t listener_ = INVALID_SOCKET;
};

// A server of the library (plain, or TLS from the two PEM files) whose
// connections `connections` serves. Check is_valid(): a TLS server whose
// files cannot be read is not.
std::shared_ptr<httplib::Server> MakeCrowServer(std::shared_ptr<CrowConnections> connections,
                                                const std::string& certificate = std::string(),
                                                const std::string& privateKey = std::string());

}  // namespace Tessel
