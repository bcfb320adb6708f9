// TCP sockets over IPv4. Counts are signed: negative means a socket error;
// LastError keeps the system's reason for the last call that failed.
//
// Threading: one thread reads a socket while any thread sends through it and
// any thread closes it; the remaining calls are made by the socket's owner
// before it shares the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "tessel/socket/socket_address.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Socket {

class SendQueue;

class SocketBase {
 public:
  SocketBase() = default;
  // Closes a valid handle.
  virtual ~SocketBase();
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  virtual bool Create() = 0;
  // The count sent, or negative on an error.
  virtual int64_t Send(const void* data, size_t length) = 0;
  // The count received; 0 when nothing can be read at the moment (or the
  // peer closed); negative on an error.
  virtual int64_t Receive(void* buffer, size_t size) = 0;
  // Shuts the connection down and invalidates the handle (the descriptor
  // itself goes with the object). 0 on success, -1 when already closed.
  virtual int Close();
  virtual uint64_t GetHandle() const;

  bool IsValid() const { return handle_ != kNoHandle; }
  bool SetBlocking(bool blocking);
  // True when the peer has closed its end or the socket failed.
  bool PeerClosed();

  enum class Input { Waiting, None, Ended, Failed };
  // What a read would find now, without taking it: bytes waiting, nothing
  // yet, the end of the peer's stream, or an error.
  Input PeekInput();
  // One receive of at most `size` bytes, telling what it found: Waiting
  // when `received` bytes arrived, None when nothing can be read at the
  // moment, Ended at the end of the peer's stream, Failed on an error.
  virtual Input ReceiveSome(void* buffer, size_t size, size_t& received);

  // The system's reason (errno; on Windows, WSAGetLastError) for the last
  // call on this socket that failed; 0 when none did.
  int LastError() const { return lastError_; }

  std::shared_ptr<SocketAddress> Remote() const;
  std::shared_ptr<SocketAddress> Local() const;
  void SetRemote(std::shared_ptr<SocketAddress> address);
  void SetLocal(std::shared_ptr<SocketAddress> address);

 protected:
  // The system's handle: a descriptor, or a Winsock SOCKET.
  using Handle = intptr_t;
  static constexpr Handle kNoHandle = -1;

  // Takes ownership of a handle, releasing one held before.
  void Adopt(Handle handle);
  // Keeps the system's reason for the call that just failed.
  void KeepLastError();
  template <class T>
  T Failed(T result) {
    KeepLastError();
    return result;
  }

  // The handle in use; kNoHandle once closed.
  std::atomic<Handle> handle_{kNoHandle};
  mutable std::atomic<int> lastError_{0};

 private:
  // Also makes a Close return only once the shutdown is done, whichever
  // call made it.
  Mutex closeLock_;
  Handle owned_ TESSEL_GUARDED_BY(closeLock_) = kNoHandle;
  mutable Mutex addressLock_;
  std::shared_ptr<SocketAddress> remote_ TESSEL_GUARDED_BY(addressLock_);
  std::shared_ptr<SocketAddress> local_ TESSEL_GUARDED_BY(addressLock_);
};

class TcpSocket : public SocketBase {
 public:
  TcpSocket();
  // Wraps an accepted handle; `peer` is its raw IPv4 address.
  TcpSocket(Handle acceptedHandle, const void* peer);
  ~TcpSocket() override;

  bool Create() override;
  // One whole buffer per call: concurrent senders never interleave, and
  // buffers keep their order. A socket that queues its output (QueueOutput)
  // never waits: what the system does not take now waits in the queue, and
  // the whole length counts as sent; -1 when the socket is closed, sealed
  // or over its limit. Otherwise a full send buffer on a non-blocking socket
  // is waited out for at most the send time-out, and a buffer sent only in
  // part leaves the stream broken, so the socket is then shut down.
  int64_t Send(const void* data, size_t length) override;
  int64_t Receive(void* buffer, size_t size) override;
  // Safe while another thread sends: that send fails instead of reaching a
  // reused handle. Drops what is queued.
  int Close() override;

  void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeoutMs_ = timeout.count(); }

  // For endpoints, called once before the socket is shared: from now on
  // Send queues what cannot go out at once, up to `limit` bytes. `wake`
  // (run with no lock held, on the sending thread) tells the owner's event
  // thread that bytes began to wait or that the limit was passed.
  void QueueOutput(size_t limit, std::function<void()> wake);
  // Event thread: sends what waits as far as the system takes it. False on
  // a socket error.
  bool FlushQueued();
  bool HasQueued() const { return queued_ != 0; }
  size_t Queued() const { return queued_; }
  // A send would have passed the limit: the peer does not keep up.
  bool OverLimit() const { return overLimit_; }
  // Refuses every later Send; what waits may still be flushed.
  void Seal();

 private:
  int64_t SendNow(Handle socket, const char* bytes, size_t length);

  // Held through a whole send, so that concurrent senders never
  // interleave.
  Mutex sendLock_;
  std::atomic<int64_t> sendTimeoutMs_{5000};
  std::unique_ptr<SendQueue> queue_ TESSEL_GUARDED_BY(sendLock_);
  std::function<void()> wake_ TESSEL_GUARDED_BY(sendLock_);
  bool sealed_ TESSEL_GUARDED_BY(sendLock_) = false;
  std::atomic<bool> overLimit_{false};
  // The queue's size, for the event thread to look at without the lock,
  // which a sender may hold through a system call.
  std::atomic<size_t> queued_{0};
};

class TcpClientSocket : public TcpSocket {
 public:
  // True when connected or, on a non-blocking socket, when the connection
  // is under way; the address then becomes the remote one.
  bool Connect(const SocketAddress& address);
  // Stores the bound local address.
  void FillLocal();
  // The outcome of a non-blocking connect: 0 when connected, else the error.
  int PendingError() const;
};

class TcpServerSocket : public TcpSocket {
 public:
  bool Bind(const SocketAddress& address);
  bool Listen(int backlog);
  // Empty when nothing could be accepted.
  std::shared_ptr<TcpSocket> Accept();
};

}  // namespace Tessel::Socket
