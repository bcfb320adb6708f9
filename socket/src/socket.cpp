#include "tessel/socket/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "poller.h"
#include "send_queue.h"

namespace Tessel::Socket {
namespace {

// Small frames go out at once: request/response traffic must not wait for
// an acknowledgement of the previous frame.
void DisableNagle(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::shared_ptr<SocketAddress> LocalAddressOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return nullptr;
  return std::make_shared<SocketAddress>(&addr);
}

}  // namespace

// The descriptor itself is released only when the object dies: Close shuts
// the connection down and hides the handle, so a thread still reading or
// sending through this object fails cleanly instead of reaching a
// descriptor that was closed and handed out again.
SocketBase::~SocketBase() {
  if (owned_ != -1) ::close(owned_);
}

int SocketBase::Close() {
  std::lock_guard<std::mutex> lock(closeLock_);
  if (handle_.exchange(-1) == -1) return -1;
  ::shutdown(owned_, SHUT_RDWR);
  return 0;
}

uint64_t SocketBase::GetHandle() const {
  return static_cast<uint64_t>(static_cast<int64_t>(handle_.load()));
}

bool SocketBase::SetBlocking(bool blocking) {
  int fd = handle_;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return Failed(false);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 || Failed(false);
}

bool SocketBase::PeerClosed() {
  const Input input = PeekInput();
  return input == Input::Ended || input == Input::Failed;
}

SocketBase::Input SocketBase::PeekInput() {
  char byte;
  for (;;) {
    ssize_t n = recv(handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Input::Waiting;
    if (n == 0) return Input::Ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Input::None;
    return Failed(Input::Failed);
  }
}

SocketBase::Input SocketBase::ReceiveSome(void* buffer, size_t size, size_t& received) {
  received = 0;
  for (;;) {
    ssize_t n = recv(handle_, buffer, size, 0);
    if (n > 0) {
      received = static_cast<size_t>(n);
      return Input::Waiting;
    }
    if (n == 0) return size == 0 ? Input::None : Input::Ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Input::None;
    return Failed(Input::Failed);
  }
}

std::shared_ptr<SocketAddress> SocketBase::Remote() const {
  std::lock_guard<std::mutex> lock(addressLock_);
  return remote_;
}

std::shared_ptr<SocketAddress> SocketBase::Local() const {
  std::lock_guard<std::mutex> lock(addressLock_);
  return local_;
}

void SocketBase::SetRemote(std::shared_ptr<SocketAddress> address) {
  std::lock_guard<std::mutex> lock(addressLock_);
  remote_ = std::move(address);
}

void SocketBase::SetLocal(std::shared_ptr<SocketAddress> address) {
  std::lock_guard<std::mutex> lock(addressLock_);
  local_ = std::move(address);
}

void SocketBase::Adopt(int fd) {
  if (owned_ != -1) ::close(owned_);
  owned_ = fd;
  handle_ = fd;
}

TcpSocket::TcpSocket() = default;

TcpSocket::TcpSocket(int acceptedHandle, const void* peer) {
  Adopt(acceptedHandle);
  DisableNagle(acceptedHandle);
  SetRemote(std::make_shared<SocketAddress>(peer));
  SetLocal(LocalAddressOf(acceptedHandle));
}

TcpSocket::~TcpSocket() = default;

bool TcpSocket::Create() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return Failed(false);
  DisableNagle(fd);
  Adopt(fd);
  return true;
}

int64_t TcpSocket::Send(const void* data, size_t length) {
  std::unique_lock<std::mutex> lock(sendLock_);
  const int fd = handle_;
  if (fd == -1) return -1;
  const char* bytes = static_cast<const char*>(data);
  if (!queue_) return SendNow(fd, bytes, length);
  if (sealed_ || overLimit_) return -1;
  size_t sent = 0;
  // Straight out while nothing waits: order is kept, and most frames never
  // touch the queue.
  while (queue_->Empty() && sent < length) {
    ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return Failed(-1);
    }
  }
  if (sent == length) return static_cast<int64_t>(length);
  const bool first = queue_->Empty();
  const bool kept = queue_->Append(reinterpret_cast<const uint8_t*>(bytes) + sent, length - sent);
  if (!kept) overLimit_ = true;
  queued_ = queue_->Bytes();
  auto wake = wake_;
  lock.unlock();
  if (first || !kept) wake();
  return kept ? static_cast<int64_t>(length) : -1;
}

int64_t TcpSocket::SendNow(int fd, const char* bytes, size_t length) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_.load());
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      std::vector<pollfd> fds{{fd, POLLOUT, 0}};
      if (left.count() > 0 && PollFor(fds, left.count()) > 0) continue;
    }
    if (n < 0) lastError_ = errno;
    if (sent == 0) return -1;
    break;
  }
  if (sent < length) ::shutdown(fd, SHUT_RDWR);
  return static_cast<int64_t>(sent);
}

int64_t TcpSocket::Receive(void* buffer, size_t size) {
  size_t received = 0;
  if (ReceiveSome(buffer, size, received) == Input::Failed) return -1;
  return static_cast<int64_t>(received);
}

int TcpSocket::Close() {
  int result = SocketBase::Close();
  // Wait out a send in progress (the shutdown has ended it).
  std::lock_guard<std::mutex> lock(sendLock_);
  if (queue_) queue_->Clear();
  queued_ = 0;
  return result;
}

void TcpSocket::QueueOutput(size_t limit, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(sendLock_);
  queue_ = std::make_unique<SendQueue>(limit);
  wake_ = std::move(wake);
}

bool TcpSocket::FlushQueued() {
  std::lock_guard<std::mutex> lock(sendLock_);
  const int fd = handle_;
  if (fd == -1 || !queue_) return fd != -1;
  const bool sent = queue_->SendSome(fd);
  queued_ = queue_->Bytes();
  return sent || Failed(false);
}

void TcpSocket::Seal() {
  std::lock_guard<std::mutex> lock(sendLock_);
  sealed_ = true;
}

bool TcpClientSocket::Connect(const SocketAddress& address) {
  // Interrupted or not, a connect that did not fail carries on by itself.
  int result = ::connect(handle_, static_cast<const sockaddr*>(address.Raw()), sizeof(sockaddr_in));
  if (result != 0 && errno != EINPROGRESS && errno != EINTR && errno != EWOULDBLOCK) {
    return Failed(false);
  }
  SetRemote(std::make_shared<SocketAddress>(address));
  return true;
}

void TcpClientSocket::FillLocal() { SetLocal(LocalAddressOf(handle_)); }

int TcpClientSocket::PendingError() const {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) lastError_ = error;
  return error;
}

bool TcpServerSocket::Bind(const SocketAddress& address) {
  const int fd = handle_;
  // A restarted server must not wait for the old connections' TIME_WAIT.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, static_cast<const sockaddr*>(address.Raw()), sizeof(sockaddr_in)) != 0) {
    return Failed(false);
  }
  auto local = LocalAddressOf(fd);
  if (!local) return Failed(false);
  SetLocal(std::move(local));
  return true;
}

bool TcpServerSocket::Listen(int backlog) {
  return ::listen(handle_, backlog) == 0 || Failed(false);
}

std::shared_ptr<TcpSocket> TcpServerSocket::Accept() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd;
  do {
    fd = accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return Failed(nullptr);
  return std::make_shared<TcpSocket>(fd, &peer);
}

}  // namespace Tessel::Socket
