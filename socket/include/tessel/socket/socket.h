// TCP sockets over IPv4. Counts are signed: negative means a socket error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tessel/socket/socket_address.h"

namespace Tessel::Socket {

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

  bool IsValid() const { return handle_ != -1; }
  bool SetBlocking(bool blocking);
  // True when the peer has closed its end or the socket failed.
  bool PeerClosed();

  std::shared_ptr<SocketAddress> Remote() const;
  std::shared_ptr<SocketAddress> Local() const;
  void SetRemote(std::shared_ptr<SocketAddress> address);
  void SetLocal(std::shared_ptr<SocketAddress> address);

 protected:
  // Takes ownership of a descriptor, releasing one held before.
  void Adopt(int fd);

  // The handle in use; -1 once closed.
  std::atomic<int> handle_{-1};

 private:
  int owned_ = -1;
  std::mutex closeLock_;
  mutable std::mutex addressLock_;
  std::shared_ptr<SocketAddress> remote_;
  std::shared_ptr<SocketAddress> local_;
};

class TcpSocket : public SocketBase {
 public:
  TcpSocket() = default;
  // Wraps an accepted handle; `peer` is its raw IPv4 address.
  TcpSocket(int acceptedHandle, const void* peer);

  bool Create() override;
  // One whole buffer per call: concurrent senders never interleave. On a
  // non-blocking socket a full send buffer is waited out for at most the
  // send time-out; a buffer sent only in part leaves the stream broken, so
  // the socket is then shut down.
  int64_t Send(const void* data, size_t length) override;
  int64_t Receive(void* buffer, size_t size) override;
  // Safe while another thread sends: that send fails instead of reaching a
  // reused handle.
  int Close() override;

  void SetSendTimeout(std::chrono::milliseconds timeout) { sendTimeoutMs_ = timeout.count(); }

 private:
  std::mutex sendLock_;
  std::atomic<int64_t> sendTimeoutMs_{5000};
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
