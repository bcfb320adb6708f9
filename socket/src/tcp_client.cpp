/*
 * Runs a client connection on one worker thread that takes tasks from a queue and ends when the
 * queue is empty. Connect starts the worker with DoConnect; success queues Poll, which queues
 * itself again after each pass, and a loss queues Close, which queues Reconnect. Each attempt
 * raises generation_, so a Poll or a lost Close meant for an earlier socket does nothing. Other
 * threads stop the worker through flags, the queue and the waker, then join it. Calls from a
 * callback take another route, RestartOnWorker, because a thread cannot join itself.
 */
#include "tessel/socket/tcp_client.h"

#include <algorithm>
#include <chrono>

#include "tcp_client_impl.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/thread/thread_name.h"
#include "tessel/socket/native.h"

namespace Tessel::Socket {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kPollLimitNs = kNsPerSecond;
// A burst of messages already buffered is served before polling again.
constexpr int kReadsPerPass = 16;
// How often a connect under way asks its socket whether it failed: Windows
// before 10 2004 (still supported as LTSC and Server 2019) never reports a
// failed connect to WSAPoll.
constexpr int64_t kConnectCheckUs = 100000;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Seconds(int64_t seconds) { return seconds * kNsPerSecond; }

// The client whose worker runs on this thread, if any.
thread_local const TcpClientImpl* workerOf = nullptr;

}  // namespace

void ClientBaseImpl::SetProcess(std::shared_ptr<ClientProcessBase> process) {
  MutexLock lock(lock_);
  process_ = std::move(process);
}

std::shared_ptr<ClientProcessBase> ClientBaseImpl::Process() const {
  MutexLock lock(lock_);
  // The caller gets its own reference, so a process replaced meanwhile lives on until the callback
  // in progress returns.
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

// No stop is needed here: a running worker holds a reference to the client, so this destructor
// runs only after the worker has left its task loop.
TcpClient::~TcpClient() = default;

bool TcpClient::Connect(const std::string& host, uint16_t port) {
  // The client must be owned by a shared_ptr, otherwise shared_from_this throws.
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

void TcpClient::SetSendLimit(size_t bytes) { impl_->SetSendLimit(bytes); }

std::error_code TcpClient::LastError() const { return impl_->LastError(); }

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

// Compares with this very client: a callback of one client that calls another client counts as an
// outside thread there.
bool TcpClientImpl::OnWorker() const { return workerOf == this; }

std::error_code TcpClientImpl::LastError() const {
  const int error = lastError_;
  return Native::ErrorCode(error);
}

bool TcpClientImpl::Connect(std::shared_ptr<ClientBase> client, const std::string& host,
                            uint16_t port) {
  if (!owner_.Process()) {
    lastError_ = Native::kInvalidArgument;
    return false;
  }
  // True from this path says only that the connect is queued; its outcome arrives through
  // OnConnect.
  if (OnWorker()) return RestartOnWorker(&host, port);
  MutexLock lock(connectLock_);
  // The old worker is joined before anything below is reset, so the promise, the flags and the
  // worker's own fields are touched by one thread at a time. Clearing stopRequested_ earlier could
  // let the old worker miss its stop.
  StopWorker();
  stopRequested_ = false;
  stop_.Reset();
  waker_->Drain();
  connectResult_ = std::promise<bool>();
  std::future<bool> result = connectResult_.get_future();
  ClearQueue();
  Queue([this, host, port] { DoConnect(host, port, true); });
  worker_ = std::thread([self = shared_from_this(), client = std::move(client)]() mutable {
    self->Work(std::move(client));
  });
  try {
    // Waits until DoConnect has begun the attempt, not until the connection stands: true means
    // under way, and OnConnect tells the result.
    return result.get();
  } catch (const std::future_error&) {
    return false;  // the worker ended before trying
  }
}

void TcpClientImpl::Disconnect() {
  if (OnWorker()) {
    RestartOnWorker(nullptr, 0);
    return;
  }
  MutexLock lock(connectLock_);
  StopWorker();
}

void TcpClientImpl::StopWorker() {
  // The flags come first, so whatever the worker wakes from, it already sees the stop. stop_ ends
  // the pause in Reconnect and the waker ends a poll; the Close task then shuts the connection and
  // clears the queue, so a Poll queued behind it cannot keep the worker alive and the join
  // returns.
  stopRequested_ = true;
  reconnectAttempts_ = 0;
  keepConnected_ = false;
  stop_.Set();
  Queue([this] { Close(0, Ending::Stopped); });
  waker_->Wake();
  if (worker_.joinable()) worker_.join();
  // A worker that had ended left the close undone.
  ClearQueue();
  if (auto socket = CurrentSocket(); socket && socket->IsValid()) socket->Close();
}

bool TcpClientImpl::RestartOnWorker(const std::string* host, uint16_t port) {
  // Another thread that holds the lock is stopping this worker: its stop
  // wins, and waiting for the lock here would wait for ourselves.
  while (!connectLock_.TryLock()) {
    if (stopRequested_) return false;
    std::this_thread::yield();
  }
  MutexLock lock(connectLock_, std::adopt_lock);
  // For example, Poll runs with generation 3 and OnMessage calls Connect, which makes it 4.
  // ReadStep then returns without resetting the transport, and Poll returns without queueing
  // itself, which leaves the tasks queued below as the only ones.
  ++generation_;  // what the running task does after its callback is void
  reconnectAttempts_ = 0;
  keepConnected_ = false;
  ClearQueue();
  if (!host) {
    Queue([this] { Close(0, Ending::Stopped); });
    return true;
  }
  // Replaced leaves the queue alone; Stopped would clear it and take the connect queued next with
  // it.
  Queue([this] { Close(0, Ending::Replaced); });
  // No notify here: the promise was already answered by the first connect, and setting it twice
  // throws.
  Queue([this, host = *host, port] { DoConnect(host, port, false); });
  return true;
}

void TcpClientImpl::Queue(Task task) {
  MutexLock lock(queueLock_);
  queue_.push_back(std::move(task));
}

void TcpClientImpl::ClearQueue() {
  // Declared before the lock and so destroyed after it is released: whatever the dropped tasks
  // hold is freed without queueLock_ held.
  std::deque<Task> dropped;
  MutexLock lock(queueLock_);
  dropped.swap(queue_);
}

void TcpClientImpl::Work(std::shared_ptr<ClientBase> client) {
  workerOf = this;
  client_ = std::move(client);
  for (;;) {
    // A count of 1 means the worker holds the last reference, so nobody is left to use the
    // connection and the loop ends without running what is still queued.
    if (client_.use_count() == 1) break;
    Task task;
    {
      MutexLock lock(queueLock_);
      // An empty queue ends the thread, so a task that wants the connection to go on must queue
      // its successor before it returns.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  workerOf = nullptr;
  // May destroy the client, and this impl with it once the thread's own
  // reference goes.
  client_.reset();
}

std::shared_ptr<TcpClientSocket> TcpClientImpl::CurrentSocket() {
  MutexLock lock(socketLock_);
  return socket_;
}

std::shared_ptr<WriteTransportBase> TcpClientImpl::CreateWriteTransport() {
  auto process = owner_.Process();
  auto socket = CurrentSocket();
  if (!process || !socket) return nullptr;
  return process->WriteFactory()->Create(socket);
}

void TcpClientImpl::SetHeartbeat(bool enabled, int64_t seconds) {
  // nextHeartbeat_ is not recalculated here: a new period counts from the next heartbeat step or
  // the next connect. The timeout setting works the same way.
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
  const uint64_t generation = ++generation_;
  connected_ = false;
  auto socket = std::make_shared<TcpClientSocket>();
  const bool created = socket->Create();
  if (created) {
    if (nonBlocking_) socket->SetBlocking(false);
    // Set up before the socket is published below, so no sender can find it without a queue and
    // block in a direct send. The limit is read once per attempt.
    socket->QueueOutput(sendLimit_, [waker = waker_] { waker->Wake(); });
  }
  {
    MutexLock lock(socketLock_);
    socket_ = socket;
    transport_.reset();
  }
  auto process = owner_.Process();
  const bool ok = created && socket->Connect(SocketAddress(host, port));
  lastError_ = ok ? 0 : socket->LastError();
  // Answered before the wait for the handshake, so the thread in Connect is released early.
  if (notify) connectResult_.set_value(ok);
  if (!ok) {
    // Nothing will ever become ready: end the attempt and leave the rest to
    // the reconnect logic. Without a socket (descriptors used up for the
    // moment) there is nothing to close, and the next attempt may succeed.
    if (created) {
      // Queued before OnConnect is told. A callback that calls Connect or Disconnect clears the
      // queue and adds its own tasks; queued afterwards, this one would land behind them.
      Queue([this, generation] { Close(generation, Ending::Lost); });
    } else {
      // Goes straight to Reconnect, since Close returns early for a socket without a valid handle
      // and would queue nothing.
      Queue([this] { Reconnect(); });
    }
    if (process) process->OnConnect(client_, false);
    return;
  }

  const auto handle = static_cast<Native::Handle>(socket->GetHandle());
  std::vector<pollfd> fds;
  int ready = 0;
  do {
    // Woken by a sender whose bytes wait for the connection, or by a stop.
    fds.assign(1, Native::Entry(handle, POLLIN | POLLOUT));
    ready = PollFor(fds, kConnectCheckUs, waker_.get());
    // No cleanup is needed: whoever set the flag also queues a Close that runs next.
    if (stopRequested_) return;
    if (ready == 0 && socket->PendingError() != 0) break;  // failed, unreported
  } while (ready == 0);
  // A failed poll, or a failure found only by asking the socket, is treated like an error event.
  const short events = ready > 0 ? fds[0].revents : POLLERR;
  const int error = socket->PendingError();
  // Writable alone is not success, because a refused connect can be reported as writable together
  // with an error or hang-up.
  if ((events & POLLOUT) && error == 0 && !(events & (POLLERR | POLLHUP))) {
    connected_ = true;
    // The limit therefore counts failures in a row, not over the life of the client.
    reconnectAttempts_ = 0;
    socket->FillLocal();
    const int64_t now = Now();
    nextHeartbeat_ = now + Seconds(heartbeatSeconds_);
    nextTimeoutCheck_ = now + Seconds(timeoutSeconds_);
    auto transport = process ? process->ReadFactory()->Create(socket) : nullptr;
    {
      MutexLock lock(socketLock_);
      transport_ = transport;
    }
    lastSend_ = lastReceive_ = now;
    Queue([this, generation] { Poll(generation); });
    if (process) process->OnConnect(client_, true);
  } else {
    lastError_ = error != 0 ? error : Native::kConnectionRefused;
    Queue([this, generation] { Close(generation, Ending::Lost); });
    if (process) process->OnConnect(client_, false);
  }
}

void TcpClientImpl::Poll(uint64_t generation) {
  if (generation != generation_) return;
  auto socket = CurrentSocket();
  if (!socket || !socket->IsValid()) return;
  if (socket->OverLimit()) {
    TESSEL_LOG(2) << "Closing the connection to " << host_ << ":" << port_
                  << ": the peer does not take what it is sent (" << socket->Queued()
                  << " bytes waiting, limit " << sendLimit_ << ")";
    Queue([this, generation] { Close(generation, Ending::Lost); });
    return;
  }
  int64_t now = Now();
  // The wait is capped at one second because nothing wakes the worker when the last outside
  // reference to the client goes; the check in Work runs between tasks and needs Poll to return.
  int64_t waitNs = kPollLimitNs;
  if (heartbeatEnabled_) waitNs = std::min(waitNs, nextHeartbeat_ - now);
  if (timeoutEnabled_) waitNs = std::min(waitNs, nextTimeoutCheck_ - now);
  // Received bytes left over by a burst do not make the socket readable.
  const auto transport = CurrentTransport();
  const bool buffered = transport && transport->Buffered() > 0;
  if (buffered) waitNs = 0;
  // POLLOUT is asked for only while bytes wait, since an idle connection is nearly always writable
  // and the poll would return at once each time.
  const short wanted = static_cast<short>(POLLIN | (socket->HasQueued() ? POLLOUT : 0));
  std::vector<pollfd> fds{Native::Entry(static_cast<Native::Handle>(socket->GetHandle()), wanted)};
  // Nanoseconds become microseconds, and a due time already past becomes 0. A heartbeat due in
  // 0.25 s gives 250000000 ns and so a wait of 250000 us.
  const int ready = PollFor(fds, std::max<int64_t>(waitNs, 0) / 1000, waker_.get());
  const short events =
      static_cast<short>((ready > 0 ? fds[0].revents : 0) | (buffered ? POLLIN : 0));
  if ((events & POLLOUT) && !socket->FlushQueued()) {
    Queue([this, generation] { Close(generation, Ending::Lost); });
    return;
  }
  // Errors and hang-ups also go through the read, so bytes that arrived before the end are still
  // delivered.
  if (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
    if (!ReadStep(generation, transport)) {
      Queue([this, generation] { Close(generation, Ending::Lost); });
      return;
    }
    if (generation != generation_) return;
  }
  now = Now();
  if (heartbeatEnabled_ && now >= nextHeartbeat_) nextHeartbeat_ = HeartbeatStep(now);
  if (generation != generation_) return;
  if (timeoutEnabled_ && now >= nextTimeoutCheck_ && TimeoutStep(now, generation)) return;
  Queue([this, generation] { Poll(generation); });
}

std::shared_ptr<ReadTransportBase> TcpClientImpl::CurrentTransport() {
  MutexLock lock(socketLock_);
  return transport_;
}

bool TcpClientImpl::ReadStep(uint64_t generation,
                             const std::shared_ptr<ReadTransportBase>& transport) {
  if (!transport) {
    // Without a transport nothing is consumed; the peek serves only to notice that the connection
    // is over.
    const SocketBase::Input input = CurrentSocket()->PeekInput();
    return input != SocketBase::Input::Ended && input != SocketBase::Input::Failed;
  }
  auto process = owner_.Process();
  for (int pass = 0; pass < kReadsPerPass; ++pass) {
    ReadResult result = transport->Read();
    // Set after each read, even one that completes no message, so a slow large message does not
    // count as silence.
    lastReceive_ = Now();
    switch (result) {
      case ReadResult::MessageReady:
        if (process) process->OnMessage(client_, transport);
        // The callback may have connected elsewhere.
        if (generation != generation_) return true;
        // Only after the callback, because the transport still holds the message until it is
        // reset.
        transport->Reset();
        break;
      case ReadResult::HeartbeatFrame: transport->Reset(); break;
      case ReadResult::StreamError: return false;
      case ReadResult::NeedMore: return transport->LastInput() != SocketBase::Input::Ended;
    }
    // A blocking socket would wait here for a message that may never come.
    if (!nonBlocking_) return true;
  }
  return true;
}

int64_t TcpClientImpl::HeartbeatStep(int64_t now) {
  const int64_t period = Seconds(heartbeatSeconds_);
  int64_t due = lastSend_ + period;
  // With a period of 60 s and lastSend_ at 0, a step at 61 s finds 60 < 61, tells the process and
  // returns 121. A step at exactly 60 s returns 60, so the next pass looks again.
  if (due < now) {
    lastSend_ = now;
    due = now + period;
    if (auto process = owner_.Process()) process->OnHeartbeat(client_);
  }
  return std::min(due, now + period);
}

bool TcpClientImpl::TimeoutStep(int64_t now, uint64_t generation) {
  const int64_t period = Seconds(timeoutSeconds_);
  const int64_t due = lastReceive_ + period;
  if (now <= due) {
    // The next check is when the latest data would expire: data at 100 s and a period of 120 s
    // give 220, even if this check ran at 120.
    nextTimeoutCheck_ = std::min(due, now + period);
    return false;
  }
  Queue([this, generation] { Close(generation, Ending::Lost); });
  return true;
}

void TcpClientImpl::Close(uint64_t generation, Ending ending) {
  if (ending == Ending::Lost && generation != generation_) return;
  auto socket = CurrentSocket();
  // Remembered before it is cleared: an attempt that never connected was already reported through
  // OnConnect and must not also report a disconnect.
  const bool wasConnected = connected_;
  connected_ = false;
  if (ending == Ending::Stopped) ClearQueue();
  if (!socket || !socket->IsValid()) return;
  socket->Close();
  // Queued before the callback below, so a Connect or Disconnect made in it removes this
  // reconnect.
  if (ending == Ending::Lost) Queue([this] { Reconnect(); });
  if (wasConnected) {
    if (auto process = owner_.Process()) process->OnDisconnected(client_);
  }
}

void TcpClientImpl::Reconnect() {
  if (!keepConnected_) return;
  // A maximum of 3 allows attempts 1, 2 and 3, and the fourth loss gives up. A maximum of 0 gives
  // up at once; nothing is queued then and the worker ends.
  if (++reconnectAttempts_ > maxReconnects_) {
    reconnectAttempts_ = 0;
    return;
  }
  if (stop_.WaitFor(std::chrono::seconds(reconnectSeconds_.load()))) return;
  Queue([this, host = host_, port = port_] { DoConnect(host, port, false); });
}

}  // namespace Tessel::Socket
