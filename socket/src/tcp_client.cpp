#include "tessel/socket/tcp_client.h"

#include <algorithm>
#include <chrono>

#include "tcp_client_impl.h"
#include "tessel/foundation/thread/thread_name.h"

namespace Tessel::Socket {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kPollLimitNs = kNsPerSecond;
// A burst of messages already buffered is served before polling again.
constexpr int kReadsPerPass = 16;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Seconds(int64_t seconds) { return seconds * kNsPerSecond; }

}  // namespace

void ClientBaseImpl::SetProcess(std::shared_ptr<ClientProcessBase> process) {
  std::lock_guard<std::mutex> lock(lock_);
  process_ = std::move(process);
}

std::shared_ptr<ClientProcessBase> ClientBaseImpl::Process() const {
  std::lock_guard<std::mutex> lock(lock_);
  return process_;
}

ClientBase::ClientBase() : impl_(std::make_unique<ClientBaseImpl>()) {}
ClientBase::~ClientBase() = default;

void ClientBase::SetProcess(std::shared_ptr<ClientProcessBase> process) {
  impl_->SetProcess(std::move(process));
}

std::shared_ptr<ClientProcessBase> ClientBase::Process() const { return impl_->Process(); }

TcpClient::TcpClient(bool nonBlocking)
    : impl_(std::make_shared<TcpClientImpl>(*this, nonBlocking)) {}

TcpClient::~TcpClient() = default;

bool TcpClient::Connect(const std::string& host, uint16_t port) {
  return impl_->Connect(shared_from_this(), host, port);
}

void TcpClient::Disconnect() { impl_->Disconnect(); }

std::shared_ptr<WriteTransportBase> TcpClient::CreateWriteTransport() {
  return impl_->CreateWriteTransport();
}

void TcpClient::SetHeartbeat(bool enabled, int64_t seconds) {
  impl_->SetHeartbeat(enabled, seconds);
}

void TcpClient::SetTimeout(bool enabled, int64_t seconds) { impl_->SetTimeout(enabled, seconds); }

std::shared_ptr<SocketAddress> TcpClient::GetLocalAddress() { return impl_->GetLocalAddress(); }

void TcpClient::SetReconnect(int64_t seconds, uint32_t maxAttempts) {
  impl_->SetReconnect(seconds, maxAttempts);
}

TcpClientImpl::TcpClientImpl(ClientBase& owner, bool nonBlocking)
    : owner_(owner), nonBlocking_(nonBlocking) {}

TcpClientImpl::~TcpClientImpl() {
  if (!worker_.joinable()) return;
  // The worker may hold the last reference to its client.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

bool TcpClientImpl::Connect(std::shared_ptr<ClientBase> client, const std::string& host,
                            uint16_t port) {
  if (!owner_.Process()) return false;
  std::lock_guard<std::mutex> lock(connectLock_);
  StopWorker();
  stop_.Reset();
  waker_.Drain();
  connectResult_ = std::promise<bool>();
  std::future<bool> result = connectResult_.get_future();
  ClearQueue();
  Queue([this, host, port] { DoConnect(host, port, true); });
  worker_ = std::thread([self = shared_from_this(), client = std::move(client)]() mutable {
    self->Work(std::move(client));
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the worker ended before trying
  }
}

void TcpClientImpl::Disconnect() {
  std::lock_guard<std::mutex> lock(connectLock_);
  StopWorker();
}

void TcpClientImpl::StopWorker() {
  reconnectAttempts_ = 0;
  keepConnected_ = false;
  stop_.Set();
  Queue([this] { Close(true); });
  waker_.Wake();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
    return;
  }
  // No worker to run the close: nothing else touches the connection now.
  ClearQueue();
  if (auto socket = CurrentSocket(); socket && socket->IsValid()) socket->Close();
}

void TcpClientImpl::Queue(Task task) {
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.push_back(std::move(task));
}

void TcpClientImpl::ClearQueue() {
  std::deque<Task> dropped;
  std::lock_guard<std::mutex> lock(queueLock_);
  dropped.swap(queue_);
}

void TcpClientImpl::Work(std::shared_ptr<ClientBase> client) {
  client_ = std::move(client);
  for (;;) {
    if (client_.use_count() == 1) break;
    Task task;
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  // May destroy the client, and this impl with it once the thread's own
  // reference goes.
  client_.reset();
}

std::shared_ptr<TcpClientSocket> TcpClientImpl::CurrentSocket() {
  std::lock_guard<std::mutex> lock(socketLock_);
  return socket_;
}

std::shared_ptr<WriteTransportBase> TcpClientImpl::CreateWriteTransport() {
  auto process = owner_.Process();
  auto socket = CurrentSocket();
  if (!process || !socket) return nullptr;
  return process->WriteFactory()->Create(socket);
}

void TcpClientImpl::SetHeartbeat(bool enabled, int64_t seconds) {
  heartbeatEnabled_ = enabled;
  heartbeatSeconds_ = seconds;
}

void TcpClientImpl::SetTimeout(bool enabled, int64_t seconds) {
  timeoutEnabled_ = enabled;
  timeoutSeconds_ = seconds;
}

void TcpClientImpl::SetReconnect(int64_t seconds, uint32_t maxAttempts) {
  reconnectSeconds_ = seconds;
  maxReconnects_ = maxAttempts;
}

std::shared_ptr<SocketAddress> TcpClientImpl::GetLocalAddress() {
  auto socket = CurrentSocket();
  auto local = socket ? socket->Local() : nullptr;
  return local ? std::make_shared<SocketAddress>(*local) : nullptr;
}

void TcpClientImpl::DoConnect(const std::string& host, uint16_t port, bool notify) {
  SetThreadName("TcpClientImpl-" + host + ":" + std::to_string(port));
  host_ = host;
  port_ = port;
  keepConnected_ = true;

  if (auto old = CurrentSocket(); old && old->IsValid()) old->Close();
  // A fresh socket object per attempt: transports still holding the old one
  // can never write into the new connection.
  auto socket = std::make_shared<TcpClientSocket>();
  socket->Create();
  connected_ = false;
  if (nonBlocking_) socket->SetBlocking(false);
  {
    std::lock_guard<std::mutex> lock(socketLock_);
    socket_ = socket;
    transport_.reset();
  }

  const bool ok = socket->Connect(SocketAddress(host, port));
  if (notify) connectResult_.set_value(ok);
  auto process = owner_.Process();
  if (!ok) {
    // Nothing will ever become ready: end the attempt and leave the rest to
    // the reconnect logic.
    Queue([this] { Close(false); });
    if (process) process->OnConnect(client_, false);
    return;
  }

  const int fd = static_cast<int>(socket->GetHandle());
  std::vector<pollfd> fds{{fd, POLLIN | POLLOUT, 0}};
  bool woken = false;
  if (PollFor(fds, -1, &waker_, &woken) <= 0) return;
  const short events = fds[0].revents;
  const int error = socket->PendingError();
  if ((events & POLLOUT) && error == 0 && !(events & (POLLERR | POLLHUP))) {
    connected_ = true;
    reconnectAttempts_ = 0;
    socket->FillLocal();
    const int64_t now = Now();
    nextHeartbeat_ = now + Seconds(heartbeatSeconds_);
    nextTimeoutCheck_ = now + Seconds(timeoutSeconds_);
    auto transport = process ? process->ReadFactory()->Create(socket) : nullptr;
    {
      std::lock_guard<std::mutex> lock(socketLock_);
      transport_ = transport;
    }
    lastSend_ = lastReceive_ = now;
    Queue([this] { Poll(); });
    if (process) process->OnConnect(client_, true);
  } else if (events & (POLLERR | POLLHUP) || error != 0) {
    Queue([this] { Close(false); });
    if (process) process->OnConnect(client_, false);
  }
}

void TcpClientImpl::Poll() {
  auto socket = CurrentSocket();
  if (!socket || !socket->IsValid()) return;
  int64_t now = Now();
  int64_t waitNs = kPollLimitNs;
  if (heartbeatEnabled_) waitNs = std::min(waitNs, nextHeartbeat_ - now);
  if (timeoutEnabled_) waitNs = std::min(waitNs, nextTimeoutCheck_ - now);
  std::vector<pollfd> fds{{static_cast<int>(socket->GetHandle()), POLLIN, 0}};
  bool woken = false;
  int ready = PollFor(fds, std::max<int64_t>(waitNs, 0) / 1000, &waker_, &woken);
  if (ready > 0) {
    if (socket->PeerClosed()) {
      Queue([this] { Close(false); });
      return;
    }
    ReadStep();
  }
  now = Now();
  if (heartbeatEnabled_ && now >= nextHeartbeat_) nextHeartbeat_ = HeartbeatStep(now);
  if (timeoutEnabled_ && now >= nextTimeoutCheck_ && TimeoutStep(now)) return;
  Queue([this] { Poll(); });
}

void TcpClientImpl::ReadStep() {
  std::shared_ptr<ReadTransportBase> transport;
  {
    std::lock_guard<std::mutex> lock(socketLock_);
    transport = transport_;
  }
  if (!transport) return;
  auto process = owner_.Process();
  for (int pass = 0; pass < kReadsPerPass; ++pass) {
    ReadResult result = transport->Read();
    lastReceive_ = Now();
    switch (result) {
      case ReadResult::MessageReady:
        if (process) process->OnMessage(client_, transport);
        transport->Reset();
        break;
      case ReadResult::HeartbeatFrame: transport->Reset(); break;
      case ReadResult::StreamError: Queue([this] { Close(false); }); return;
      case ReadResult::NeedMore: return;
    }
    // A blocking socket would wait here for a message that may never come.
    if (!nonBlocking_) return;
  }
}

int64_t TcpClientImpl::HeartbeatStep(int64_t now) {
  const int64_t period = Seconds(heartbeatSeconds_);
  int64_t due = lastSend_ + period;
  if (due < now) {
    lastSend_ = now;
    due = now + period;
    if (auto process = owner_.Process()) process->OnHeartbeat(client_);
  }
  return std::min(due, now + period);
}

bool TcpClientImpl::TimeoutStep(int64_t now) {
  const int64_t period = Seconds(timeoutSeconds_);
  const int64_t due = lastReceive_ + period;
  if (now <= due) {
    nextTimeoutCheck_ = std::min(due, now + period);
    return false;
  }
  Queue([this] { Close(false); });
  return true;
}

void TcpClientImpl::Close(bool stopping) {
  auto socket = CurrentSocket();
  if (socket && socket->IsValid()) {
    socket->Close();
    if (!stopping) Queue([this] { Reconnect(); });
    if (connected_) {
      if (auto process = owner_.Process()) process->OnDisconnected(client_);
    }
  }
  if (stopping) ClearQueue();
  connected_ = false;
}

void TcpClientImpl::Reconnect() {
  if (!keepConnected_) return;
  if (++reconnectAttempts_ > maxReconnects_) {
    reconnectAttempts_ = 0;
    return;
  }
  if (stop_.WaitFor(std::chrono::seconds(reconnectSeconds_.load()))) return;
  Queue([this, host = host_, port = port_] { DoConnect(host, port, false); });
}

}  // namespace Tessel::Socket
