// A small framing for the socket tests: 0x5A, a 32-bit length and the body
// make a message; a lone 0x00 is a heartbeat; any other first byte breaks the
// stream. Processes record every event for the tests to wait on.
//
// Threading: the endpoints' threads record, the test's thread waits and
// reads, each through the recorder's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/socket/process.h"
#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/socket/transport.h"
#include "tessel/testing/threads.h"

namespace Tessel::Socket::Testing {

constexpr uint8_t kMessageMark = 0x5A;
constexpr uint8_t kHeartbeatMark = 0x00;

// A state machine that keeps its place between calls, so a frame may arrive in any number of
// pieces.
class TestReadTransport : public ReadTransportBase {
 public:
  using ReadTransportBase::ReadTransportBase;

  // Each pass works on the field named by `state_`. The base class readers return how many bytes
  // are still missing: zero completes the field and moves on, a negative value breaks the stream.
  ReadResult Read() override {
    for (;;) {
      int64_t missing = 0;
      switch (state_) {
        case kMark: missing = ReadByte(mark_, remaining_); break;
        case kLength: missing = ReadUInt32(length_, remaining_); break;
        case kBody:
          missing = ReadBytes(reinterpret_cast<uint8_t*>(body_.data()),
                              static_cast<int64_t>(body_.size()), remaining_);
          break;
        case kDone:
          // A finished frame is reported again on each call until Reset starts the next one.
          return mark_ == kHeartbeatMark ? ReadResult::HeartbeatFrame : ReadResult::MessageReady;
        case kBroken: return ReadResult::StreamError;
      }
      if (missing < 0) {
        state_ = kBroken;
        continue;
      }
      // Stored before returning, so that the next call resumes in the middle of the same field. A
      // completed field leaves zero here, which is the start value for the next.
      remaining_ = missing;
      if (missing > 0) return ReadResult::NeedMore;
      Advance();
    }
  }

  // `mark_` and `length_` may keep old values, because both are read anew before they are used.
  void Reset() override {
    state_ = kMark;
    remaining_ = 0;
    body_.clear();
  }

  // The reference shows the current frame only and is emptied by Reset, so the processes copy it.
  const std::string& Body() const { return body_; }

 private:
  enum State { kMark, kLength, kBody, kDone, kBroken };

  void Advance() {
    switch (state_) {
      case kMark:
        state_ = mark_ == kMessageMark ? kLength : mark_ == kHeartbeatMark ? kDone : kBroken;
        break;
      case kLength:
        // Sized before the body is read, because ReadBytes writes straight into this buffer.
        body_.assign(length_, '\0');
        state_ = kBody;
        break;
      case kBody: state_ = kDone; break;
      default: break;
    }
  }

  State state_ = kMark;
  int64_t remaining_ = 0;
  uint8_t mark_ = 0;
  uint32_t length_ = 0;
  std::string body_;
};

class TestWriteTransport : public WriteTransportBase {
 public:
  using WriteTransportBase::WriteTransportBase;

  bool Send(const std::string& body) {
    // One byte for the mark and four for the length: "ping" takes 9 bytes in all.
    Reserve(body.size() + 5);
    PutByte(kMessageMark);
    PutUInt32(static_cast<uint32_t>(body.size()));
    PutBytes(body.data(), body.size());
    return Flush();
  }
  bool SendHeartbeat() {
    Reserve(1);
    PutByte(kHeartbeatMark);
    return Flush();
  }
};

struct TestReadFactory : ReadTransportFactory {
  std::shared_ptr<ReadTransportBase> Create(std::shared_ptr<SocketBase> socket) override {
    return std::make_shared<TestReadTransport>(std::move(socket));
  }
};

struct TestWriteFactory : WriteTransportFactory {
  std::shared_ptr<WriteTransportBase> Create(std::shared_ptr<SocketBase> socket) override {
    return std::make_shared<TestWriteTransport>(std::move(socket));
  }
};

// Returns false for a null transport, so the result of CreateWriteTransport can be passed in
// unchecked even when the connection is gone.
inline bool SendMessage(const std::shared_ptr<WriteTransportBase>& transport,
                        const std::string& body) {
  auto test = std::dynamic_pointer_cast<TestWriteTransport>(transport);
  return test && test->Send(body);
}

// Counters and messages guarded by one mutex; tests wait on them.
class Recorder {
 public:
  // The predicate is tested before the first wait, so an event recorded earlier is not missed. It
  // runs with the lock held and must not call Record, Get or WaitFor, as the mutex is not
  // recursive. On a timeout its last result is returned.
  template <class Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds bound = Tessel::Testing::kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return predicate(*this); });
  }
  template <class Update>
  void Record(Update update) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      update(*this);
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    changed_.notify_all();
  }
  // Read under the lock.
  template <class Read>
  auto Get(Read read) {
    // `auto` returns by value, so the caller gets a copy made under the lock and not a reference
    // into the recorder.
    std::lock_guard<std::mutex> lock(mutex_);
    return read(*this);
  }

  // Public for the callbacks of Record, Get and WaitFor; touching these fields outside them would
  // bypass the lock.
  int connects = 0;
  int failedConnects = 0;
  int disconnects = 0;
  int heartbeats = 0;
  std::vector<std::string> messages;
  std::vector<ConnectionId> connected;
  std::vector<ConnectionId> disconnected;
  std::map<ConnectionId, int> heartbeatsById;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class TestClientProcess : public ClientProcessBase {
 public:
  TestClientProcess()
      : ClientProcessBase(std::make_shared<TestReadFactory>(),
                          std::make_shared<TestWriteFactory>()) {}

  void OnMessage(const std::shared_ptr<ClientBase>&,
                 const std::shared_ptr<ReadTransportBase>& transport) override {
    // The static cast holds because TestReadFactory, passed to the base class above, creates only
    // this type.
    auto body = std::static_pointer_cast<TestReadTransport>(transport)->Body();
    events.Record([&](Recorder& r) { r.messages.push_back(body); });
  }
  void OnConnect(const std::shared_ptr<ClientBase>&, bool succeeded) override {
    events.Record([&](Recorder& r) { ++(succeeded ? r.connects : r.failedConnects); });
  }
  void OnDisconnected(const std::shared_ptr<ClientBase>&) override {
    events.Record([](Recorder& r) { ++r.disconnects; });
  }
  void OnHeartbeat(const std::shared_ptr<ClientBase>&) override {
    events.Record([](Recorder& r) { ++r.heartbeats; });
  }

  Recorder events;
};

// Echoes every message back to its sender.
class TestServerProcess : public ServerProcessBase {
 public:
  TestServerProcess()
      : ServerProcessBase(std::make_shared<TestReadFactory>(),
                          std::make_shared<TestWriteFactory>()) {}

  void OnMessage(ConnectionId id, const std::shared_ptr<ReadTransportBase>& transport) override {
    auto body = std::static_pointer_cast<TestReadTransport>(transport)->Body();
    // Recorded before the echo is sent, so a test that has seen the echo can rely on this entry.
    // If the server or the connection is gone by then, the message stays recorded and no echo goes
    // out.
    events.Record([&](Recorder& r) { r.messages.push_back(body); });
    if (auto server = Server()) SendMessage(server->CreateWriteTransport(id), body);
  }
  void OnConnected(ConnectionId id) override {
    events.Record([&](Recorder& r) {
      ++r.connects;
      // Kept in the order of the reports, so back() is the newest connection.
      r.connected.push_back(id);
    });
  }
  void OnDisconnected(ConnectionId id) override {
    events.Record([&](Recorder& r) {
      ++r.disconnects;
      r.disconnected.push_back(id);
    });
  }
  void OnHeartbeat(ConnectionId id) override {
    events.Record([&](Recorder& r) {
      ++r.heartbeats;
      // An id seen for the first time starts from zero, because the map creates its entry.
      ++r.heartbeatsById[id];
    });
  }

  Recorder events;
};

}  // namespace Tessel::Socket::Testing
