/*
 * Serves many TCP connections from one thread: each pass gathers the sockets to poll, waits,
 * serves those that are ready, accepts new ones and runs the heartbeat and timeout sweeps. The
 * table maps ids to connections and is shared with callers on other threads under tableLock_.
 * Whoever takes a record out of the table is the one who tells the process and closes the socket,
 * so each connection is reported gone once. Callbacks run without the table lock, so they may call
 * back into the server, and any id may have vanished when they return.
 */
#include "tessel/socket/tcp_server.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tcp_server_impl.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/thread/thread_name.h"
#include "tessel/socket/native.h"

namespace Tessel::Socket {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kPollLimitNs = kNsPerSecond;
// The pause after a wait that failed.
constexpr int64_t kPollRetryUs = 10000;
// A queue of 10 unaccepted connections made a burst of clients stall: once
// it is full the system drops their handshakes and each retries a second
// later.
constexpr int kBacklog = SOMAXCONN;
// A burst of messages already buffered on one connection is served before
// the others are polled again.
constexpr int kReadsPerPass = 16;
// How long a closed connection may take to send what waits for its peer.
constexpr int64_t kLingerNs = 5 * kNsPerSecond;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ids count up across every server of the process and are never reused.
ConnectionId NextConnectionId() {
  static std::atomic<ConnectionId> next{1};
  return next++;
}

std::string PeerText(const std::shared_ptr<SocketAddress>& address) {
  return address ? address->Ip() + ":" + std::to_string(address->Port()) : "an unknown peer";
}

}  // namespace

ServerBase::~ServerBase() = default;

TcpServer::TcpServer() : impl_(std::make_shared<TcpServerImpl>()) {}

// Stop has to be called here: the server thread holds its own reference to the impl, whose
// destructor cannot run while that thread serves.
TcpServer::~TcpServer() { impl_->Stop(); }

void TcpServer::SetProcess(std::shared_ptr<ServerProcessBase> process) {
  // Only a weak reference is passed, so the process does not keep the server alive through it. The
  // server must already be owned by a shared_ptr, or the reference is empty.
  if (process) process->SetServer(weak_from_this());
  impl_->SetProcess(std::move(process));
}

bool TcpServer::Start(const std::string& ip, uint16_t port) { return impl_->Start(ip, port); }
void TcpServer::Stop() { impl_->Stop(); }
uint16_t TcpServer::GetPort() { return impl_->GetPort(); }

std::shared_ptr<WriteTransportBase> TcpServer::CreateWriteTransport(ConnectionId id) {
  return impl_->CreateWriteTransport(id);
}

std::shared_ptr<SocketAddress> TcpServer::GetPeerAddress(ConnectionId id) {
  return impl_->GetPeerAddress(id);
}

void TcpServer::Close(ConnectionId id) { impl_->Close(id); }

void TcpServer::SetHeartbeat(bool enabled, int64_t seconds) {
  impl_->SetHeartbeat(enabled, seconds);
}

void TcpServer::SetTimeout(bool enabled, int64_t seconds) { impl_->SetTimeout(enabled, seconds); }

void TcpServer::SetSendLimit(size_t bytes) { impl_->SetSendLimit(bytes); }

std::error_code TcpServer::LastError() const { return impl_->LastError(); }

TcpServerImpl::~TcpServerImpl() { Stop(); }

void TcpServerImpl::SetProcess(std::shared_ptr<ServerProcessBase> process) {
  MutexLock lock(processLock_);
  process_ = std::move(process);
}

std::shared_ptr<ServerProcessBase> TcpServerImpl::Process() const {
  MutexLock lock(processLock_);
  return process_;
}

std::error_code TcpServerImpl::LastError() const {
  const int error = lastError_;
  return Native::ErrorCode(error);
}

bool TcpServerImpl::Start(const std::string& ip, uint16_t port) {
  MutexLock lock(lifeLock_);
  if (!Process() || running_) {
    lastError_ = running_ ? Native::kAlreadyRunning : Native::kInvalidArgument;
    return false;
  }
  auto listener = std::make_shared<TcpServerSocket>();
  // The listener is made non-blocking because AcceptAll accepts until nothing is left and would
  // otherwise hang on its last call.
  if (!listener->Create() || !listener->Bind(SocketAddress(ip, port)) ||
      !listener->Listen(kBacklog) || !listener->SetBlocking(false)) {
    lastError_ = listener->LastError();
    listener->Close();
    return false;
  }
  lastError_ = 0;
  // Taken from the bound socket, so port 0 reports the port the system chose.
  port_ = listener->Local()->Port();
  // Set before the thread starts, since Serve leaves its loop as soon as it reads false. Draining
  // then removes a wake left by an earlier Stop.
  running_ = true;
  waker_->Drain();
  thread_ = std::thread([self = shared_from_this(), listener] { self->Serve(listener); });
  return true;
}

void TcpServerImpl::Stop() {
  std::unordered_map<ConnectionId, ConnectionRecord> closing;
  {
    MutexLock lock(lifeLock_);
    // Cleared before the wake, so the thread woken by it finds the server stopped.
    running_ = false;
    waker_->Wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Stop was called from a callback on the server thread, which cannot join itself. It runs
        // on after the callback and leaves its loop at the next check of running_.
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    // Nobody reads the connections any more: close them rather than leave
    // their peers waiting for answers that cannot come.
    MutexLock tableLock(tableLock_);
    // The swap empties the table in one step, so a Close or Drop that comes later finds no id and
    // reports nothing twice.
    closing.swap(table_);
  }
  // Told with no lock held: a process may start or stop the server again.
  auto process = Process();
  for (auto& [id, record] : closing) {
    if (process) process->OnDisconnected(id);
    record.socket->Close();
  }
}

std::shared_ptr<WriteTransportBase> TcpServerImpl::CreateWriteTransport(ConnectionId id) {
  auto process = Process();
  if (!process) return nullptr;
  std::shared_ptr<TcpSocket> socket;
  {
    MutexLock lock(tableLock_);
    auto found = table_.find(id);
    if (found == table_.end()) return nullptr;
    // Only the reference is taken under the lock; the factory is the process's code and runs after
    // the lock is released.
    socket = found->second.socket;
  }
  return process->WriteFactory()->Create(socket);
}

std::shared_ptr<SocketAddress> TcpServerImpl::GetPeerAddress(ConnectionId id) {
  std::shared_ptr<SocketAddress> remote;
  {
    MutexLock lock(tableLock_);
    auto found = table_.find(id);
    if (found == table_.end()) return nullptr;
    remote = found->second.socket->Remote();
  }
  return remote ? std::make_shared<SocketAddress>(*remote) : nullptr;
}

void TcpServerImpl::Close(ConnectionId id) {
  std::shared_ptr<TcpSocket> socket;
  {
    MutexLock lock(tableLock_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    ConnectionRecord& record = found->second;
    // Sealed before the queue is looked at: from here on no sender can add bytes, so an empty
    // queue stays empty and a filled one can only shrink.
    record.socket->Seal();
    if (!record.socket->HasQueued()) {
      socket = std::move(record.socket);
      table_.erase(found);
    } else if (!record.closing) {
      // A close at 10 s with bytes waiting sets the limit to 15 s. Gather drops the connection
      // once the bytes are out or that time is reached; a repeated Close does not move it.
      record.closing = true;
      record.closeBy = Now() + kLingerNs;
    }
  }
  if (!socket) {
    waker_->Wake();  // the server thread sends the rest, then closes
    return;
  }
  if (auto process = Process()) process->OnDisconnected(id);
  socket->Close();
}

// Ends a connection at once, without the grace period of Close: bytes still queued are lost. An id
// that is already gone is ignored, so callers need not check first.
void TcpServerImpl::Drop(ConnectionId id) {
  std::shared_ptr<TcpSocket> socket;
  {
    MutexLock lock(tableLock_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    socket = std::move(found->second.socket);
    table_.erase(found);
  }
  if (auto process = Process()) process->OnDisconnected(id);
  socket->Close();
}

void TcpServerImpl::SetHeartbeat(bool enabled, int64_t seconds) {
  heartbeatEnabled_ = enabled;
  heartbeatSeconds_ = seconds;
}

void TcpServerImpl::SetTimeout(bool enabled, int64_t seconds) {
  timeoutEnabled_ = enabled;
  timeoutSeconds_ = seconds;
}

void TcpServerImpl::Serve(std::shared_ptr<TcpServerSocket> listener) {
  auto local = listener->Local();
  SetThreadName("TcpServerImpl-" + local->Ip() + ":" + std::to_string(local->Port()));
  int64_t now = Now();
  int64_t nextHeartbeat = now + heartbeatSeconds_ * kNsPerSecond;
  int64_t nextTimeout = now + timeoutSeconds_ * kNsPerSecond;

  std::vector<pollfd> fds;
  std::vector<Polled> polled;
  bool acceptStalled = false;
  bool waitFailing = false;  // logged once per streak
  while (running_) {
    fds.clear();
    polled.clear();
    // Out of descriptors, the listener stays ready while nothing can be
    // accepted: leave it out of one wait rather than spin.
    const auto listening =
        acceptStalled ? Native::kNone : static_cast<Native::Handle>(listener->GetHandle());
    // The listener takes slot 0 even when it sits out a pass, because fds[i] is matched with
    // polled[i - 1] below.
    fds.push_back(Native::Entry(listening, POLLIN));
    // Received bytes left over by a burst do not make a socket readable.
    const bool buffered = Gather(polled, fds);
    now = Now();
    // Leftover bytes make the wait zero; otherwise the nearest due time or one second, whichever
    // comes first, ends it.
    int64_t waitNs = buffered ? 0 : kPollLimitNs;
    if (heartbeatEnabled_) waitNs = std::min(waitNs, nextHeartbeat - now);
    if (timeoutEnabled_) waitNs = std::min(waitNs, nextTimeout - now);
    if (PollFor(fds, std::max<int64_t>(waitNs, 0) / 1000, waker_.get()) < 0) {
      // A failed wait (the system short of memory, say) must not end the
      // server while it still counts as running: say why and try again.
      const int error = Native::LastError();
      if (!waitFailing) {
        TESSEL_LOG(2) << "TcpServer " << local->Ip() << ":" << local->Port()
                      << " cannot wait for its connections: " << Native::ErrorCode(error).message();
      }
      waitFailing = true;
      std::vector<pollfd> pause;
      PollFor(pause, kPollRetryUs, waker_.get());
      // Starts the pass over, as the events in fds mean nothing after a failed wait.
      continue;
    }
    waitFailing = false;
    if (!running_) break;

    for (size_t i = 1; i < fds.size(); ++i) {
      const short events =
          static_cast<short>(fds[i].revents | (polled[i - 1].buffered ? POLLIN : 0));
      // An earlier callback in this pass may have closed this connection. The entry keeps its
      // socket and transport alive, and table lookups by its id then find nothing.
      if (events != 0) ServeConnection(polled[i - 1], events);
    }
    // Ready but nothing accepted means stalled. The next pass leaves the listener out, so slot 0
    // reports no event, the flag drops again and the pass after that tries once more.
    acceptStalled = fds[0].revents != 0 && AcceptAll(*listener) == 0;

    now = Now();
    if (heartbeatEnabled_ && now >= nextHeartbeat) nextHeartbeat = SweepHeartbeats(now);
    if (timeoutEnabled_ && now >= nextTimeout) nextTimeout = SweepTimeouts(now);
  }
  listener->Close();
}

bool TcpServerImpl::Gather(std::vector<Polled>& polled, std::vector<pollfd>& fds) {
  struct Slow {
    ConnectionId id;
    std::shared_ptr<SocketAddress> peer;
    size_t queued;
  };
  // Collected here and dropped after the loop: Drop takes tableLock_ itself and erases from the
  // table being walked.
  std::vector<Slow> slow;
  std::vector<ConnectionId> done;
  bool anyBuffered = false;
  const int64_t now = Now();
  {
    MutexLock lock(tableLock_);
    for (const auto& [id, record] : table_) {
      TcpSocket& socket = *record.socket;
      if (socket.OverLimit()) {
        slow.push_back({id, socket.Remote(), socket.Queued()});
        continue;
      }
      const bool queued = socket.HasQueued();
      // A closing connection goes when its queue is empty or its time is up, whichever is first.
      if (record.closing && (!queued || now >= record.closeBy)) {
        done.push_back(id);
        continue;
      }
      // A connection that is closing or whose peer has finished is no longer read; polling it for
      // input would report the end of the stream on every pass.
      const bool reading = !record.inputEnded && !record.closing;
      const bool buffered = reading && record.transport && record.transport->Buffered() > 0;
      anyBuffered = anyBuffered || buffered;
      const short events = static_cast<short>((reading ? POLLIN : 0) | (queued ? POLLOUT : 0));
      // Where the peer's end of stream reads as a hang-up, a connection that
      // only owes answers would be ready at once, again and again: it waits
      // out of the poll until it has bytes to send.
      const bool watched = events != 0 || !Native::kHangUpAtPeersEnd;
      // Each push here is paired with one into polled, unwatched connections included, to keep the
      // two lists in step.
      fds.push_back(Native::Entry(
          watched ? static_cast<Native::Handle>(socket.GetHandle()) : Native::kNone, events));
      polled.push_back({id, record.socket, record.transport, reading, buffered});
    }
  }
  for (const Slow& connection : slow) {
    TESSEL_LOG(2) << "Closing connection " << connection.id << " from " << PeerText(connection.peer)
                  << ": the peer does not take what it is sent (" << connection.queued
                  << " bytes waiting, limit " << sendLimit_ << ")";
    Drop(connection.id);
  }
  for (ConnectionId id : done) Drop(id);
  return anyBuffered;
}

void TcpServerImpl::ServeConnection(const Polled& connection, short events) {
  // Flushing comes first, so a connection that can no longer send is dropped without reading from
  // it.
  if ((events & POLLOUT) && !connection.socket->FlushQueued()) {
    Drop(connection.id);
    return;
  }
  if (!connection.reading) {
    // Neither reading nor sending is possible once the peer reset.
    const short lost =
        static_cast<short>(POLLERR | POLLNVAL | (Native::kHangUpAtPeersEnd ? 0 : POLLHUP));
    if (events & lost) Drop(connection.id);
    return;
  }
  if (!(events & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return;
  if (connection.transport) {
    // The transport's own receive tells the end of the stream and errors.
    ReadStep(connection.id, connection.transport);
    return;
  }
  switch (connection.socket->PeekInput()) {
    case SocketBase::Input::Waiting:
    case SocketBase::Input::None: break;
    case SocketBase::Input::Ended: EndInput(connection.id); break;
    case SocketBase::Input::Failed: Drop(connection.id); break;
  }
}

int TcpServerImpl::AcceptAll(TcpServerSocket& listener) {
  auto process = Process();
  int accepted = 0;
  while (auto socket = listener.Accept()) {
    ++accepted;
    socket->SetBlocking(false);
    // The limit is read at accept time, so a later SetSendLimit applies to new connections only.
    socket->QueueOutput(sendLimit_, [waker = waker_] { waker->Wake(); });
    const ConnectionId id = NextConnectionId();
    ConnectionRecord record;
    record.id = id;
    record.socket = socket;
    record.transport = process ? process->ReadFactory()->Create(socket) : nullptr;
    record.lastHeartbeat = record.lastReceive = Now();
    {
      MutexLock lock(tableLock_);
      // Entered before OnConnected, so the callback can already create a write transport or ask
      // for the peer address by this id.
      table_[id] = std::move(record);
    }
    if (process) process->OnConnected(id);
  }
  return accepted;
}

void TcpServerImpl::ReadStep(ConnectionId id, const std::shared_ptr<ReadTransportBase>& transport) {
  if (!transport) return;
  auto process = Process();
  for (int pass = 0; pass < kReadsPerPass; ++pass) {
    ReadResult result = transport->Read();
    {
      MutexLock lock(tableLock_);
      auto found = table_.find(id);
      // Another thread may have closed the connection during the read; its message is then not
      // delivered, because the process may already have been told that the id is gone.
      if (found == table_.end()) return;  // closed meanwhile
      found->second.lastReceive = Now();
    }
    switch (result) {
      case ReadResult::MessageReady:
        if (process) process->OnMessage(id, transport);
        // Frees the transport for the next message, so the process must be done with the current
        // one when OnMessage returns.
        transport->Reset();
        break;
      case ReadResult::HeartbeatFrame: transport->Reset(); break;
      case ReadResult::StreamError: Drop(id); return;
      case ReadResult::NeedMore:
        if (transport->LastInput() == SocketBase::Input::Ended) EndInput(id);
        return;
    }
  }
}

void TcpServerImpl::EndInput(ConnectionId id) {
  {
    MutexLock lock(tableLock_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    // Marked before the process is asked, so the next Gather stops polling for input even if the
    // connection stays.
    found->second.inputEnded = true;
  }
  auto process = Process();
  // A process that answers true keeps the connection for sending and takes on closing it, unless a
  // timeout or error ends it earlier. Otherwise Close still lets queued bytes go out.
  if (!process || !process->OnPeerFinished(id)) Close(id);
}

int64_t TcpServerImpl::SweepHeartbeats(int64_t now) {
  const int64_t period = heartbeatSeconds_ * kNsPerSecond;
  int64_t next = now + period;
  std::vector<ConnectionId> due;
  {
    MutexLock lock(tableLock_);
    for (const auto& [id, record] : table_) {
      // With a period of 60 s at time 100, a connection last marked at 30 was due at 90 and is
      // told now; one marked at 70 is due at 130, which becomes the time of the next sweep.
      const int64_t at = record.lastHeartbeat + period;
      if (at < now) {
        due.push_back(id);
      } else {
        next = std::min(next, at);
      }
    }
  }
  if (auto process = Process()) {
    for (ConnectionId id : due) process->OnHeartbeat(id);
  }
  return next;
}

int64_t TcpServerImpl::SweepTimeouts(int64_t now) {
  const int64_t period = timeoutSeconds_ * kNsPerSecond;
  // Starts one full period ahead, which is the answer when the table is empty or everything in it
  // has expired.
  int64_t next = now + period;
  std::vector<ConnectionId> due;
  {
    MutexLock lock(tableLock_);
    for (const auto& [id, record] : table_) {
      const int64_t at = record.lastReceive + period;
      // With a period of 120 s at time 171, a connection last heard at 50 expired at 170 and goes;
      // one heard at 100 sets the next sweep to 220.
      if (at < now) {
        due.push_back(id);
      } else {
        next = std::min(next, at);
      }
    }
  }
  // No data can slip in between the check and the drop, as reads happen on this same thread.
  for (ConnectionId id : due) Drop(id);
  return next;
}

}  // namespace Tessel::Socket
