// The web-framework server's connection engine: the library's server
// with a connection loop of our own, the connections it serves, and what
// it reads and writes them through (plain or TLS).
#include "tessel/http/crow_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "connection_task_queue.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/http/limits.h"
#include "tessel/http/tls_policy.h"
#include "tessel/socket/native.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Http {
namespace {

namespace Native = Socket::Native;
using Clock = std::chrono::steady_clock;

// The library's default of 5 requests per connection makes keep-alive
// clients reconnect all the time.
constexpr size_t kKeepAliveRequests = 100;

Native::Handle Of(socket_t fd) { return static_cast<Native::Handle>(fd); }

enum class Wait { None, Read, Write };

// Waits until `fd` is ready for `wait` or `until` passes; true when ready.
bool WaitFor(socket_t fd, Wait wait, Clock::time_point until) {
  return Native::WaitUntil(
      Of(fd), wait == Wait::Write ? Native::Direction::Write : Native::Direction::Read, until);
}

// One step on a non-blocking socket: bytes moved (> 0), the end of the
// stream (0), or -1 with what to wait for before a retry (None: failed).
struct Step {
  int64_t count;
  Wait wait = Wait::None;
};

Step StepOf(long count, Wait wouldBlock) {
  if (count >= 0) return {count};
  return {-1, Native::WouldBlock(Native::LastError()) ? wouldBlock : Wait::None};
}

// The connections of one server: each accepted socket is served here until
// its client is done, and all of them end at once on CloseAll.
class ServedConnections final : public CrowConnections {
 public:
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
  void CloseAll() override;

  // The library's socket-options hook for the listening socket: address
  // reuse for a restart beside TIME_WAIT connections, but never the port
  // sharing the library would ask for, so that a port in use is refused.
  void OnListeningSocket(socket_t fd);
  void WidenBacklog() override;

 private:
  bool Add(socket_t fd);
  void Remove(socket_t fd);

  // Held while CloseAll shuts the open sockets down, so that none of them
  // is closed (and its number reused) meanwhile.
  Mutex mutex_;
  std::set<socket_t> open_ TESSEL_GUARDED_BY(mutex_);
  bool closing_ TESSEL_GUARDED_BY(mutex_) = false;
  socket_t listener_ TESSEL_GUARDED_BY(mutex_) = INVALID_SOCKET;
};

// The bytes of one connection, plain or through TLS.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual Step Read(char* data, size_t size) = 0;
  virtual Step Write(const char* data, size_t size) = 0;
  // Bytes already decrypted and waiting.
  virtual bool Pending() const { return false; }
  virtual SSL* Ssl() const { return nullptr; }
  virtual void Finish(bool /*cleanly*/) {}
};

class PlainChannel final : public Channel {
 public:
  explicit PlainChannel(socket_t socket) : socket_(socket) {}
  Step Read(char* data, size_t size) override {
    return StepOf(Native::Receive(Of(socket_), data, size, false, false), Wait::Read);
  }
  Step Write(const char* data, size_t size) override {
    return StepOf(Native::Send(Of(socket_), data, size, false), Wait::Write);
  }

 private:
  const socket_t socket_;
};

class TlsChannel final : public Channel {
 public:
  // Null when the handshake fails or does not finish by `until`.
  static std::unique_ptr<Channel> Accept(socket_t fd, SSL_CTX* context, Clock::time_point until) {
    SSL* ssl = SSL_new(context);
    if (!ssl) return nullptr;
    std::unique_ptr<TlsChannel> channel(new TlsChannel(ssl));
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL takes a Winsock handle as an int too.
    if (SSL_set_fd(ssl, static_cast<int>(fd)) != 1) return nullptr;
    for (;;) {
      const int done = SSL_accept(ssl);
      if (done == 1) return channel;
      const Wait wait = channel->WaitOf(done);
      if (wait == Wait::None || !WaitFor(fd, wait, until)) return nullptr;
    }
  }
  ~TlsChannel() override { SSL_free(ssl_); }

  Step Read(char* data, size_t size) override {
    const int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return {n};
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return {0};
    return {-1, WaitOf(n)};
  }
  Step Write(const char* data, size_t size) override {
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return {n};
    return {-1, WaitOf(n)};
  }
  bool Pending() const override { return SSL_pending(ssl_) > 0; }
  SSL* Ssl() const override { return ssl_; }
  void Finish(bool cleanly) override {
    if (cleanly) SSL_shutdown(ssl_);  // one close_notify, not waited for
  }

 private:
  explicit TlsChannel(SSL* ssl) : ssl_(ssl) {}
  Wait WaitOf(int result) const {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ: return Wait::Read;
      case SSL_ERROR_WANT_WRITE: return Wait::Write;
      default: return Wait::None;
    }
  }

  SSL* const ssl_;
};

// The library's header brings each system's socket declarations. Empty `ip`
// and unchanged `port` when the system cannot tell.
void AddressOf(socket_t fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// The stream the library reads requests from and writes answers to: one
// buffer for the connection's life, so bytes of a pipelined request read
// with an earlier one wait for their turn. It also keeps each request
// within its header deadline and its byte limits.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t fd, Channel& channel, const ServedConnections::Timeouts& timeouts)
      : fd_(fd), channel_(channel), timeouts_(timeouts) {}

  // Waits up to the keep-alive time for the next request's first byte.
  bool AwaitRequest() {
    return begin_ < end_ || channel_.Pending() ||
           WaitFor(fd_, Wait::Read, Clock::now() + timeouts_.keepAlive);
  }
  void BeginRequest() {
    phase_ = Phase::Headers;
    headerBytes_ = 0;
    matched_ = 0;
    headerDeadline_ = Clock::now() + CrowConnections::kRequestHeaderDeadline;
    bodyLeft_ = kMaxRequestBodyBytes;
  }
  // Once the headers are parsed: a body the server will not take is not
  // read at all, and its connection ends after the answer.
  void CheckBody(const httplib::Request& request) {
    std::string encoding = request.get_header_value("Content-Encoding");
    const bool compressed = !encoding.empty() && ToLower(Trim(encoding)) != "identity";
    const bool tooLong = request.has_header("Content-Length") &&
                         request.get_header_value<uint64_t>("Content-Length") > bodyLeft_;
    if (compressed || tooLong) Refuse();
  }
  // True once the connection may serve no further request: a read failed
  // or timed out, or a request broke a limit.
  bool Refused() const { return refused_; }

  bool is_readable() const override {
    return begin_ < end_ || channel_.Pending() || WaitFor(fd_, Wait::Read, ReadDeadline());
  }
  bool is_writable() const override {
    return WaitFor(fd_, Wait::Write, Clock::now() + timeouts_.write);
  }

  ssize_t read(char* data, size_t size) override {
    if (phase_ == Phase::Body) {
      if (bodyLeft_ == 0) return Refuse();
      size = std::min(size, bodyLeft_);
    }
    if (begin_ == end_) {
      const ssize_t filled = Fill();
      if (filled <= 0) return filled;
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(data, buffer_ + begin_, n);
    begin_ += n;
    Account(data, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* data, size_t size) override {
    for (;;) {
      const Step step = channel_.Write(data, size);
      if (step.count >= 0) return step.count;
      if (step.wait == Wait::None || !WaitFor(fd_, step.wait, Clock::now() + timeouts_.write)) {
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  enum class Phase { Headers, Body };

  Clock::time_point ReadDeadline() const {
    const auto deadline = Clock::now() + timeouts_.read;
    return phase_ == Phase::Headers ? std::min(deadline, headerDeadline_) : deadline;
  }

  ssize_t Fill() {
    for (;;) {
      const Step step = channel_.Read(buffer_, sizeof buffer_);
      if (step.count >= 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(step.count);
        return step.count;
      }
      if (step.wait == Wait::None || !WaitFor(fd_, step.wait, ReadDeadline())) {
        refused_ = true;  // past a deadline, or broken: no further request
        return -1;
      }
    }
  }

  // Follows the bytes handed out: the blank line ends the headers.
  void Account(const char* data, size_t n) {
    if (phase_ == Phase::Body) {
      bodyLeft_ -= n;
      return;
    }
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n && phase_ == Phase::Headers; ++i) {
      matched_ = data[i] == kEnd[matched_] ? matched_ + 1 : (data[i] == '\r' ? 1 : 0);
      if (matched_ == 4) phase_ = Phase::Body;
    }
    headerBytes_ += n;
    // Past the limit the next read fails, and the library answers 400.
    if (phase_ == Phase::Headers && headerBytes_ >= kMaxRequestHeaderBytes) Refuse();
  }

  ssize_t Refuse() {
    refused_ = true;
    bodyLeft_ = 0;
    phase_ = Phase::Body;
    return -1;
  }

  const socket_t fd_;
  Channel& channel_;
  const ServedConnections::Timeouts timeouts_;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  Phase phase_ = Phase::Headers;
  size_t headerBytes_ = 0;
  int matched_ = 0;
  Clock::time_point headerDeadline_;
  size_t bodyLeft_ = 0;
  bool refused_ = false;
};

// The library's server with the connection loop above.
template <class Base>
class ServerWithOwnLoop final : public Base {
 public:
  template <class... Args>
  ServerWithOwnLoop(std::shared_ptr<ServedConnections> connections, size_t workers, Args&&... args)
      : Base(std::forward<Args>(args)...), connections_(std::move(connections)) {
    this->new_task_queue = [workers] { return new ConnectionTaskQueue(workers); };
    // Headers and body leave in separate writes; without this Nagle holds the
    // body back for a delayed ACK on every response.
    this->set_tcp_nodelay(true);
    this->set_keep_alive_max_count(kKeepAliveRequests);
    this->set_payload_max_length(kMaxRequestBodyBytes);
    this->set_socket_options(
        [connections = connections_](socket_t fd) { connections->OnListeningSocket(fd); });
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
      tlsReady_ = Base::is_valid() && ApplyTlsPolicy(this->ssl_context());
    }
  }

  // A TLS server also needs its TLS policy in place.
  bool is_valid() const override { return Base::is_valid() && tlsReady_; }

 private:
  bool process_and_close_socket(socket_t fd) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) tls = this->ssl_context();
    const ServedConnections::Timeouts timeouts{
        std::chrono::seconds(this->keep_alive_timeout_sec_),
        Duration(this->read_timeout_sec_, this->read_timeout_usec_),
        Duration(this->write_timeout_sec_, this->write_timeout_usec_)};
    return connections_->Serve(
        fd, tls, timeouts, this->keep_alive_max_count_,
        [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
               const std::function<void(httplib::Request&)>& setup) {
          if (this->svr_sock_ == INVALID_SOCKET) return false;  // stopped
          return this->process_request(stream, closeConnection, connectionClosed, setup);
        });
  }

  static std::chrono::milliseconds Duration(time_t seconds, time_t microseconds) {
    return std::chrono::seconds(seconds) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::microseconds(microseconds));
  }

  const std::shared_ptr<ServedConnections> connections_;
  bool tlsReady_ = true;
};

}  // namespace

bool ServedConnections::Serve(socket_t fd, SSL_CTX* tls, const Timeouts& timeouts,
                              size_t maxRequests, const ProcessRequest& process) {
  bool answered = false;
  if (Add(fd)) {
    Native::SetNonBlocking(Of(fd), true);
    std::unique_ptr<Channel> channel;
    if (tls) {
      channel = TlsChannel::Accept(fd, tls, Clock::now() + kRequestHeaderDeadline);
    } else {
      channel = std::make_unique<PlainChannel>(fd);
    }
    if (channel) {
      ConnectionStream stream(fd, *channel, timeouts);
      SSL* ssl = channel->Ssl();
      const auto setup = [&stream, ssl](httplib::Request& request) {
        if (ssl) request.ssl = ssl;
        stream.CheckBody(request);
      };
      for (size_t left = maxRequests; left > 0 && stream.AwaitRequest(); --left) {
        stream.BeginRequest();
        bool closed = false;
        answered = process(stream, left == 1, closed, setup);
        if (!answered || closed || stream.Refused()) break;
      }
      channel->Finish(answered);
    }
    Remove(fd);
  }
  Native::ShutdownBoth(Of(fd));
  Native::Close(Of(fd));
  return answered;
}

bool ServedConnections::Add(socket_t fd) {
  MutexLock lock(mutex_);
  if (closing_) return false;
  open_.insert(fd);
  return true;
}

// Before the descriptor is closed, so that CloseAll never reaches a reused one.
void ServedConnections::Remove(socket_t fd) {
  MutexLock lock(mutex_);
  open_.erase(fd);
}

void ServedConnections::CloseAll() {
  MutexLock lock(mutex_);
  closing_ = true;
  for (socket_t fd : open_) Native::ShutdownBoth(Of(fd));
}

void ServedConnections::OnListeningSocket(socket_t fd) {
  // The library's hook cannot fail: a socket that refuses the option binds
  // as the system would have it.
  static_cast<void>(Native::PrepareToListen(Of(fd)));
  MutexLock lock(mutex_);
  listener_ = fd;
}

void ServedConnections::WidenBacklog() {
  MutexLock lock(mutex_);
  if (listener_ != INVALID_SOCKET) Native::WidenBacklog(Of(listener_));
}

CrowConnections::~CrowConnections() = default;

CrowServer MakeCrowServer(size_t workers, const std::string& certificate,
                          const std::string& privateKey) {
  auto connections = std::make_shared<ServedConnections>();
  if (certificate.empty() || privateKey.empty()) {
    return {std::make_shared<ServerWithOwnLoop<httplib::Server>>(connections, workers),
            connections};
  }
  return {std::make_shared<ServerWithOwnLoop<httplib::SSLServer>>(
              connections, workers, certificate.c_str(), privateKey.c_str()),
          connections};
}

}  // namespace Tessel::Http
