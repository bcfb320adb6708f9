/*
 * Sends, receives and tears down TCP connections over the Native calls, with one direct and one
 * queued way to send. A socket takes its descriptor through Adopt, which Create and the accepting
 * constructor call; from then on handle_ is what calls use and owned_ is what the destructor
 * releases. Without QueueOutput, Send waits until the frame is out or a deadline passes. With it,
 * Send keeps what the system refuses, and the thread behind the wake callback must call
 * FlushQueued. sendLock_ covers the queue and keeps frames of different senders apart; closeLock_
 * covers the descriptor and addressLock_ the two addresses.
 */
#include "tessel/socket/socket.h"

#include <chrono>

#include "poller.h"
#include "send_queue.h"
#include "tessel/socket/native.h"

namespace Tessel::Socket {
namespace {

// Small frames go out at once: request/response traffic must not wait for
// an acknowledgement of the previous frame.
void DisableNagle(Native::Handle socket) { Native::SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

std::shared_ptr<SocketAddress> LocalAddressOf(Native::Handle socket) {
  sockaddr_in addr{};
  if (!Native::LocalAddress(socket, addr)) return nullptr;
  return std::make_shared<SocketAddress>(&addr);
}

}  // namespace

// The descriptor itself is released only when the object dies: Close shuts
// the connection down and hides the handle, so a thread still reading or
// sending through this object fails cleanly instead of reaching a
// descriptor that was closed and handed out again.
SocketBase::~SocketBase() {
  if (owned_ != kNoHandle) Native::Close(owned_);
}

int SocketBase::Close() {
  MutexLock lock(closeLock_);
  // The exchange lets one caller win: a second Close finds kNoHandle and returns -1 without
  // another shutdown. owned_ stays set for the destructor.
  if (handle_.exchange(kNoHandle) == kNoHandle) return -1;
  Native::ShutdownBoth(owned_);
  return 0;
}

uint64_t SocketBase::GetHandle() const {
  // Widening through int64_t keeps the sign, so a 32-bit handle of -1 becomes 0xFFFFFFFFFFFFFFFF
  // and narrows back to -1 when callers cast it to Native::Handle.
  return static_cast<uint64_t>(static_cast<int64_t>(handle_.load()));
}

bool SocketBase::SetBlocking(bool blocking) {
  return Native::SetNonBlocking(handle_, !blocking) || Failed(false);
}

void SocketBase::KeepLastError() { lastError_ = Native::LastError(); }

bool SocketBase::PeerClosed() {
  // Unread bytes hide the end of the stream: a peer that sent data and then closed counts as
  // closed only once that data has been read.
  const Input input = PeekInput();
  return input == Input::Ended || input == Input::Failed;
}

SocketBase::Input SocketBase::PeekInput() {
  char byte;
  const long n = Native::Receive(handle_, &byte, 1, true, true);
  if (n > 0) return Input::Waiting;
  if (n == 0) return Input::Ended;
  if (Native::WouldBlock(Native::LastError())) return Input::None;
  return Failed(Input::Failed);
}

SocketBase::Input SocketBase::ReceiveSome(void* buffer, size_t size, size_t& received) {
  received = 0;
  const long n = Native::Receive(handle_, buffer, size, false, false);
  if (n > 0) {
    received = static_cast<size_t>(n);
    return Input::Waiting;
  }
  // Receiving 0 bytes normally means the peer ended the stream, but a request for 0 bytes also
  // yields 0 and must not be taken for that.
  if (n == 0) return size == 0 ? Input::None : Input::Ended;
  if (Native::WouldBlock(Native::LastError())) return Input::None;
  return Failed(Input::Failed);
}

std::shared_ptr<SocketAddress> SocketBase::Remote() const {
  MutexLock lock(addressLock_);
  return remote_;
}

std::shared_ptr<SocketAddress> SocketBase::Local() const {
  MutexLock lock(addressLock_);
  return local_;
}

void SocketBase::SetRemote(std::shared_ptr<SocketAddress> address) {
  MutexLock lock(addressLock_);
  remote_ = std::move(address);
}

void SocketBase::SetLocal(std::shared_ptr<SocketAddress> address) {
  MutexLock lock(addressLock_);
  local_ = std::move(address);
}

void SocketBase::Adopt(Handle handle) {
  MutexLock lock(closeLock_);
  // A second Create on the same object lands here with a descriptor still owned; it is released
  // first, or it would leak.
  if (owned_ != kNoHandle) Native::Close(owned_);
  owned_ = handle;
  handle_ = handle;
}

TcpSocket::TcpSocket() = default;

TcpSocket::TcpSocket(Handle acceptedHandle, const void* peer) {
  Adopt(acceptedHandle);
  DisableNagle(acceptedHandle);
  SetRemote(std::make_shared<SocketAddress>(peer));
  SetLocal(LocalAddressOf(acceptedHandle));
}

TcpSocket::~TcpSocket() = default;

bool TcpSocket::Create() {
  const Native::Handle socket = Native::OpenTcp();
  if (socket == Native::kNone) return Failed(false);
  DisableNagle(socket);
  Adopt(socket);
  return true;
}

int64_t TcpSocket::Send(const void* data, size_t length) {
  MutexLock lock(sendLock_);
  const Handle socket = handle_;
  if (socket == kNoHandle) return -1;
  const char* bytes = static_cast<const char*>(data);
  if (!queue_) return SendNow(socket, bytes, length);
  // Both states are final for new frames, while bytes queued earlier can still leave through
  // FlushQueued.
  if (sealed_ || overLimit_) return -1;
  size_t sent = 0;
  // Straight out while nothing waits: order is kept, and most frames never
  // touch the queue.
  while (queue_->Empty() && sent < length) {
    const long n = Native::Send(socket, bytes + sent, length - sent, true);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && Native::WouldBlock(Native::LastError())) {
      break;
    } else {
      // A result of 0 ends here too; treating it as progress would spin, since sent would not
      // grow.
      return Failed(-1);
    }
  }
  if (sent == length) return static_cast<int64_t>(length);
  // Taken before Append, because only the step from empty to waiting needs a wake: with bytes
  // already queued the polling thread is watching for POLLOUT. With 1000 bytes of which the system
  // took 600, Append gets the 400 from offset 600 and Send still reports 1000.
  const bool first = queue_->Empty();
  const bool kept = queue_->Append(reinterpret_cast<const uint8_t*>(bytes) + sent, length - sent);
  if (!kept) overLimit_ = true;
  queued_ = queue_->Bytes();
  // Copied under the lock and called after it is released, so the callback never runs with
  // sendLock_ held. A refused Append wakes as well, so that the polling thread sees the limit was
  // passed and drops the connection.
  auto wake = wake_;
  lock.Unlock();
  if (first || !kept) wake();
  return kept ? static_cast<int64_t>(length) : -1;
}

int64_t TcpSocket::SendNow(Handle socket, const char* bytes, size_t length) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole frame, not each piece, so a peer that takes a few bytes at a
  // time cannot stretch the call.
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendTimeoutMs_.load());
  size_t sent = 0;
  while (sent < length) {
    const long n = Native::Send(socket, bytes + sent, length - sent, false);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // Read at once, because the clock and poll calls below may overwrite the system's last error.
    const int error = n < 0 ? Native::LastError() : 0;
    if (n < 0 && Native::WouldBlock(error)) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      std::vector<pollfd> fds{Native::Entry(socket, POLLOUT)};
      if (left.count() > 0 && PollFor(fds, left.count()) > 0) continue;
    }
    if (n < 0) lastError_ = error;
    if (sent == 0) return -1;
    break;
  }
  // Part of a frame is out and the rest will not follow. The peer would read the next frame as the
  // missing part, so the connection ends here; when nothing went out, -1 was returned above and
  // the stream is still in step.
  if (sent < length) Native::ShutdownBoth(socket);
  return static_cast<int64_t>(sent);
}

int64_t TcpSocket::Receive(void* buffer, size_t size) {
  size_t received = 0;
  if (ReceiveSome(buffer, size, received) == Input::Failed) return -1;
  // A result of 0 stands both for nothing to read yet and for the end of the stream.
  return static_cast<int64_t>(received);
}

int TcpSocket::Close() {
  // Shut down before taking sendLock_: a direct send holds that lock while it waits for the peer,
  // and taking it first would mean sitting out the send timeout.
  int result = SocketBase::Close();
  // Wait out a send in progress (the shutdown has ended it).
  MutexLock lock(sendLock_);
  if (queue_) queue_->Clear();
  queued_ = 0;
  return result;
}

void TcpSocket::QueueOutput(size_t limit, std::function<void()> wake) {
  MutexLock lock(sendLock_);
  // Replaces any earlier queue along with its bytes, so this belongs before the socket is shared
  // with senders.
  queue_ = std::make_unique<SendQueue>(limit);
  wake_ = std::move(wake);
}

bool TcpSocket::FlushQueued() {
  MutexLock lock(sendLock_);
  const Handle socket = handle_;
  // Without a queue there is nothing to flush, which counts as success as long as the socket is
  // open.
  if (socket == kNoHandle || !queue_) return socket != kNoHandle;
  const bool sent = queue_->SendSome(socket);
  queued_ = queue_->Bytes();
  return sent || Failed(false);
}

void TcpSocket::Seal() {
  MutexLock lock(sendLock_);
  sealed_ = true;
}

bool TcpClientSocket::Connect(const SocketAddress& address) {
  // Interrupted or not, a connect that did not fail carries on by itself.
  const int result = Native::Connect(handle_, *static_cast<const sockaddr_in*>(address.Raw()));
  // True means only that the attempt has begun. The caller waits for the socket to become writable
  // and then asks PendingError for the outcome.
  if (result != 0 && !Native::ConnectUnderWay(Native::LastError())) return Failed(false);
  SetRemote(std::make_shared<SocketAddress>(address));
  return true;
}

void TcpClientSocket::FillLocal() { SetLocal(LocalAddressOf(handle_)); }

int TcpClientSocket::PendingError() const {
  const int error = Native::PendingError(handle_);
  // Zero is not stored, so a check without an error leaves the earlier lastError_ readable.
  if (error != 0) lastError_ = error;
  return error;
}

bool TcpServerSocket::Bind(const SocketAddress& address) {
  const Handle socket = handle_;
  if (Native::PrepareToListen(socket) ||
      Native::Bind(socket, *static_cast<const sockaddr_in*>(address.Raw())) != 0) {
    return Failed(false);
  }
  // Read back from the system rather than copied from the argument: for port 0 the system picks
  // the port, and the server reports this one.
  auto local = LocalAddressOf(socket);
  if (!local) return Failed(false);
  SetLocal(std::move(local));
  return true;
}

bool TcpServerSocket::Listen(int backlog) {
  return Native::Listen(handle_, backlog) == 0 || Failed(false);
}

std::shared_ptr<TcpSocket> TcpServerSocket::Accept() {
  sockaddr_in peer{};
  const Handle socket = Native::Accept(handle_, peer);
  // Null also means that no connection is waiting on a non-blocking listener, which is how the
  // accept loop of the server ends.
  if (socket == Native::kNone) return Failed(nullptr);
  return std::make_shared<TcpSocket>(socket, &peer);
}

}  // namespace Tessel::Socket
