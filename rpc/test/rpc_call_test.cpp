/*
 * Runs clients and servers against each other over loopback and checks what a call returns when
 * its answer is right, late, refused or never comes. The fixture offers a started server with four
 * handlers and a connected client; other tests build their own, some with RawPeer, which writes
 * frames by hand and so can send what a client would not. Handlers run on threads other than the
 * test's, so the order of events is set with Latch, which counts them, and Gate, which holds a
 * handler until the test opens it. The last tests drive CallMap directly, without any server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_map.h"
#include "rpc_process.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/net.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

using Tessel::Testing::Eventually;
using Tessel::Testing::Gate;

// Counts what happened, for tests to wait on.
class Latch {
 public:
  // Notifies while holding the lock, so a waiter cannot return from WaitFor before notify_all is
  // done.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // The count is never reset, so an event that came before the call satisfies it at once. It
  // returns false when the time bound runs out.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Tessel::Testing::kBound, [&] { return count_ >= count; });
  }
  // Looks without waiting, for checks that something has not happened yet.
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class RpcCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<RpcServer>(4);
    // Assigned by length, so zero bytes in the payload are kept.
    server->RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                       std::string& result) { result.assign(data, size); });
    server->RegisterHandler("throw", [](uint64_t, const char*, uint32_t, std::string&) {
      throw std::runtime_error("handler failed");
    });
    // Reports its arrival before it stops at the gate. A test can thus wait until the call is
    // inside the handler and only then let it go on.
    server->RegisterHandler("wait", [this](uint64_t, const char*, uint32_t, std::string& result) {
      waiting.Add();
      gate.Pass();
      result = "late";
    });
    // Keeps the server's id for the calling connection, which a test needs to call the client back
    // or to recognise its close.
    server->RegisterHandler("whoami", [this](uint64_t connection, const char*, uint32_t,
                                             std::string&) { clientId = connection; });
    // Port 0 lets the system choose a free port, which GetPort then tells the client.
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    ConnectClient();
  }
  // A handler may still be held at the gate when a test ends early, and it would go on waiting
  // while the server is destroyed.
  void TearDown() override { gate.Open(); }

  void ConnectClient() {
    client = std::make_unique<RpcClient>();
    // Set before Connect, so the signal cannot be missed. As the latch keeps its count, only the
    // first connection of a test is really waited for.
    client->SetConnectedObserver([this] { connected.Add(); });
    ASSERT_TRUE(client->Connect("127.0.0.1", server->GetPort()));
    ASSERT_TRUE(connected.WaitFor(1));
  }

  std::unique_ptr<RpcServer> server;
  std::unique_ptr<RpcClient> client;
  Latch connected;
  Latch waiting;
  Gate gate;
  // Written by the thread running the handler and read by the test, hence atomic.
  std::atomic<uint64_t> clientId{0};
};

TEST_F(RpcCallTest, CallsReturnStatusAndPayload) {
  std::string result;
  // The length is given because the text has a zero byte in it; without it the string would end
  // after "bin".
  const std::string payload("bin\0ary", 7);
  EXPECT_EQ(client->Call("echo", payload, result, 5), RpcStatus::Success);
  EXPECT_EQ(result, payload);

  // The old content shows that a failed call empties the result instead of leaving it untouched.
  result = "stale";
  EXPECT_EQ(client->Call("missing", "x", result, 5), RpcStatus::NoHandler);
  EXPECT_EQ(result, "");

  result = "stale";
  EXPECT_EQ(client->Call("throw", "x", result, 5), RpcStatus::HandlerException);
  EXPECT_EQ(result, "");
  // An exception in a handler costs only that call; the same connection goes on serving.
  EXPECT_EQ(client->Call("echo", "still up", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "still up");
}

TEST_F(RpcCallTest, ALateResponseIsDroppedAfterATimeout) {
  std::string result;
  // The handler is held at the gate, so the limit of 1 has to run out. Opening the gate afterwards
  // sends its answer when no call is waiting for it.
  EXPECT_EQ(client->Call("wait", "", result, 1), RpcStatus::Timeout);
  gate.Open();
  // The late answer must not be taken for the next call's.
  EXPECT_EQ(client->Call("echo", "next", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "next");
}

TEST_F(RpcCallTest, ACallWithoutTimeoutWaitsForItsAnswer) {
  // Opens the gate only once the handler has been entered, so the call has really had to wait. A
  // limit of 0 means none.
  std::thread opener([this] {
    waiting.WaitFor(1);
    gate.Open();
  });
  std::string result;
  EXPECT_EQ(client->Call("wait", "", result, 0), RpcStatus::Success);
  EXPECT_EQ(result, "late");
  opener.join();
}

TEST(RpcClientTest, ClosingTheConnectionFailsEveryWaitingCall) {
  // A peer that takes requests and never answers.
  Socket::TcpServerSocket listener;
  ASSERT_TRUE(listener.Create());
  ASSERT_TRUE(listener.Bind(Socket::SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(listener.Listen(1));
  RpcClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.Local()->Port()));
  auto peer = listener.Accept();
  ASSERT_TRUE(peer);

  // Starts as Success, so a caller that never stored its status fails the check at the end.
  std::vector<RpcStatus> statuses(3, RpcStatus::Success);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    // The index is copied because the loop goes on changing it. Each thread writes an element of
    // its own, so no lock is needed.
    callers.emplace_back([&, i] {
      std::string result;
      statuses[i] = client.Call("wait", "", result, 0);
    });
  }
  // Three requests of 20 bytes each have arrived: all three calls wait.
  size_t received = 0;
  char buffer[256];
  // A request for "wait" has 3 leading bytes, 4 for the id, 4 for the method length, 4 for the
  // method, 4 for the payload length and 1 end byte: 20, and 60 for three. Closing earlier could
  // catch a call that had not been sent yet.
  while (received < 60) {
    int64_t n = peer->Receive(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  peer->Close();
  for (auto& caller : callers) caller.join();
  EXPECT_THAT(statuses, ::testing::Each(RpcStatus::SendFailed));
}

// A client that has disconnected and one that never connected behave alike: the call fails with
// SendFailed instead of waiting for a connection.
TEST_F(RpcCallTest, WithoutAConnectionCallsFail) {
  client->Disconnect();
  std::string result;
  EXPECT_EQ(client->Call("echo", "x", result, 5), RpcStatus::SendFailed);
  RpcClient never;
  EXPECT_EQ(never.Call("echo", "x", result, 5), RpcStatus::SendFailed);
}

TEST_F(RpcCallTest, ASecondRegistrationReplacesTheFirst) {
  // The server is already running and the client connected, so the new handler has to take effect
  // for calls on existing connections.
  server->RegisterHandler(
      "echo", [](uint64_t, const char*, uint32_t, std::string& result) { result = "replaced"; });
  std::string result;
  EXPECT_EQ(client->Call("echo", "x", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "replaced");
}

TEST_F(RpcCallTest, TheServerCallsItsClients) {
  client->RegisterHandler("client.upper", [](uint64_t connection, const char* data, uint32_t size,
                                             std::string& result) {
    // On the client's side a handler is given 0 where a server's handler gets a connection id.
    EXPECT_EQ(connection, 0u);
    for (uint32_t i = 0; i < size; ++i) result += static_cast<char>(std::toupper(data[i]));
  });
  std::string ignored;
  // The server can call a client only by its connection id, which this call makes it store.
  ASSERT_EQ(client->Call("whoami", "", ignored, 5), RpcStatus::Success);
  ASSERT_NE(clientId.load(), 0u);

  std::mutex mutex;
  std::vector<std::pair<RpcStatus, std::string>> results;
  Latch answered;
  // The result is stored before the latch counts it, so a test woken by the count finds it there.
  // The inner block drops the lock first.
  auto record = [&](RpcStatus status, const std::string& result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.emplace_back(status, result);
    }
    answered.Add();
  };
  EXPECT_EQ(server->CallAsync(clientId, "client.upper", "abc", record), RpcStatus::Success);
  // Success here says only that the request went out. That the client has no such handler is
  // learned later, through the callback.
  EXPECT_EQ(server->CallAsync(clientId, "client.none", "", record), RpcStatus::Success);
  ASSERT_TRUE(answered.WaitFor(2));
  std::lock_guard<std::mutex> lock(mutex);
  // The two answers may come back in either order.
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(
                           std::make_pair(RpcStatus::Success, std::string("ABC")),
                           std::make_pair(RpcStatus::NoHandler, std::string())));
}

TEST_F(RpcCallTest, CallingAClientThatIsNotConnectedFailsWithoutCallback) {
  bool called = false;
  // The return value alone tells of the failure. Calling back as well would report it to the
  // caller twice.
  EXPECT_EQ(
      server->CallAsync(123456, "m", "", [&](RpcStatus, const std::string&) { called = true; }),
      RpcStatus::SendFailed);
  EXPECT_FALSE(called);
}

TEST_F(RpcCallTest, TheDisconnectObserverLearnsOfEveryClose) {
  std::string ignored;
  ASSERT_EQ(client->Call("whoami", "", ignored, 5), RpcStatus::Success);
  std::atomic<uint64_t> closed{0};
  Latch closes;
  server->SetDisconnectObserver([&](uint64_t connection) {
    // Stored before the count, so the id can be read as soon as WaitFor returns.
    closed = connection;
    closes.Add();
  });
  client->Disconnect();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closed.load(), clientId.load());
}

TEST_F(RpcCallTest, ANewConnectionIsGreetedWithAHeartbeat) {
  Socket::TcpClientSocket raw;
  ASSERT_TRUE(raw.Create());
  ASSERT_TRUE(raw.Connect(Socket::SocketAddress("127.0.0.1", server->GetPort())));
  std::string bytes(16, '\0');
  size_t got = 0;
  // TCP may deliver the 16 bytes in several pieces, so reading goes on until all have come.
  while (got < bytes.size()) {
    int64_t n = raw.Receive(&bytes[got], bytes.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // A start byte, a zero, kind 2, then 4 zero bytes each for the id, the method length and the
  // payload length, and the end byte: 3 + 12 + 1 = 16.
  EXPECT_EQ(bytes, std::string("\xAB\x00\x02\0\0\0\0\0\0\0\0\0\0\0\0\xBA", 16));
}

TEST_F(RpcCallTest, AnOversizedFrameClosesOnlyItsConnection) {
  Socket::TcpClientSocket raw;
  ASSERT_TRUE(raw.Create());
  ASSERT_TRUE(raw.Connect(Socket::SocketAddress("127.0.0.1", server->GetPort())));
  // The frame stops after its method length, 0x40000000 or 1073741824. The server has to refuse it
  // on that number alone, as no more bytes follow.
  const std::string header("\xAB\x00\x01\x00\x00\x00\x01\x40\x00\x00\x00", 11);  // 1 GiB method
  ASSERT_EQ(raw.Send(header.data(), header.size()), 11);
  char buffer[64];
  int64_t n;
  // The greeting heartbeat, then the end of the stream.
  while ((n = raw.Receive(buffer, sizeof buffer)) > 0) {
  }
  // 0 is an orderly end of the stream; an error would be negative.
  EXPECT_EQ(n, 0);
  std::string result;
  EXPECT_EQ(client->Call("echo", "other", result, 5), RpcStatus::Success);
}

TEST_F(RpcCallTest, ATimeoutBeyondTheClockWaitsForTheAnswer) {
  std::thread opener([this] {
    waiting.WaitFor(1);
    gate.Open();
  });
  std::string result;
  // A deadline reckoned as the present plus this value would overflow and might lie in the past.
  // The call must instead wait as if it had no limit.
  EXPECT_EQ(client->Call("wait", "", result, std::numeric_limits<int64_t>::max()),
            RpcStatus::Success);
  EXPECT_EQ(result, "late");
  opener.join();
}

// A peer speaking frames over a blocking connection of its own.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) {
    EXPECT_TRUE(socket_.Create());
    EXPECT_TRUE(socket_.Connect(Socket::SocketAddress("127.0.0.1", port)));
  }
  // Builds the bytes of one frame with its numbers most significant byte first. Kind 1, id 7,
  // method "slow" and no payload give AB 00 01, 00000007, 00000004, "slow", 00000000 and BA, 20
  // bytes in all. Nothing is checked against limits, so oversized or false frames can be made too.
  static std::string Frame(uint8_t kind, uint32_t id, const std::string& method,
                           const std::string& payload) {
    std::string frame{'\xAB', '\x00', static_cast<char>(kind)};
    auto put32 = [&](uint64_t v) {
      // Shifts by 24, 16, 8 and 0; the cast keeps the lowest byte each time, so only the low 32
      // bits of the value are written.
      for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(v >> shift);
    };
    put32(id);
    put32(method.size());
    frame += method;
    put32(payload.size());
    frame += payload + '\xBA';
    return frame;
  }
  // True only if one send took all the bytes; a partial send counts as failure.
  bool Send(const std::string& bytes) {
    return socket_.Send(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
  }
  // The next frame that is no heartbeat: kind, id and payload; kind -1 at
  // the end of the stream.
  struct Received {
    int kind = -1;
    uint32_t id = 0;
    std::string payload;
  };
  Received Next() {
    for (;;) {
      std::string head;
      // The 11 bytes are the fixed part: start byte, zero, kind, the id at offset 3 and the method
      // length at offset 7.
      if (!Read(head, 11)) return {};
      auto u32 = [&](size_t at) {
        uint32_t v = 0;
        // The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
        // otherwise set all the higher bits.
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(head[at + i]);
        return v;
      };
      std::string method, length, payload, end;
      if (!Read(method, u32(7)) || !Read(length, 4)) return {};
      // Appended to the fixed part, the payload length lies at offset 11, where the same helper
      // can read it.
      head += length;
      if (!Read(payload, u32(11)) || !Read(end, 1)) return {};
      // Kind 2 is a heartbeat, which may come before any answer; the loop then goes on to the next
      // frame.
      if (head[2] != 2) return {static_cast<uint8_t>(head[2]), u32(3), payload};
    }
  }
  Tessel::Testing::Net::Handle Handle() const {
    return static_cast<Tessel::Testing::Net::Handle>(socket_.GetHandle());
  }

 private:
  // Reads exactly count bytes, over several receives if need be. A count of 0 succeeds without
  // touching the socket, which frames with an empty method or payload rely on. The end of the
  // stream and an error both give false.
  bool Read(std::string& out, size_t count) {
    out.resize(count);
    for (size_t got = 0; got < count;) {
      int64_t n = socket_.Receive(&out[got], count - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  Socket::TcpClientSocket socket_;
};

// Values of a frame's third byte, next to the 2 of a heartbeat.
constexpr uint8_t kRequest = 1;
constexpr uint8_t kResponse = 0;

TEST(RpcServerLoadTest, PeersThatNeverReadHoldUpNoOneElse) {
  Latch closed;  // outlives the server, whose thread counts into it
  // The limits are for the method and then the payload: 512 KiB, so the echo requests of 256 KiB
  // below are accepted and their answers fit too.
  RpcServer server(1, FrameLimits{1024, 512 << 10});
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  server.SetDisconnectObserver([&](uint64_t) { closed.Add(); });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  // Three peers ask for big answers and never read one; dropped, each
  // comes back for more until the test ends.
  constexpr int kPeers = 3;
  Latch dropped;
  std::atomic<bool> stop{false};
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&] {
      const std::string request = RawPeer::Frame(kRequest, 1, "echo", std::string(256 << 10, 'x'));
      while (!stop) {
        RawPeer peer(server.GetPort());
        // At most 400 requests, 100 MiB in all, and none of the answers is read. The loop ends
        // sooner once a send fails or the test stops.
        for (int i = 0; i < 400 && !stop && peer.Send(request); ++i) {
        }
        dropped.Add();
      }
    });
  }
  ASSERT_TRUE(dropped.WaitFor(kPeers));
  RpcClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.GetPort()));
  // The peers keep reconnecting and sending meanwhile, so each of these calls competes with them.
  for (int i = 0; i < 5; ++i) {
    std::string result;
    // Generous for a loopback echo; a server held by the others needs longer.
    EXPECT_EQ(client.Call("echo", "mine", result, 3), RpcStatus::Success) << "call " << i;
    EXPECT_EQ(result, "mine");
  }
  // Has to come before the joins, as the peers loop until they see it.
  stop = true;
  for (auto& peer : peers) peer.join();
  EXPECT_TRUE(closed.WaitFor(kPeers)) << "the peers that do not read are let go";
}

TEST(RpcServerCallTest, AnAnswerCountsOnlyOnTheConnectionItWasAskedOn) {
  RpcServer server(2);
  server.RegisterHandler("whoami",
                         [](uint64_t connection, const char*, uint32_t, std::string& result) {
                           result = std::to_string(connection);
                         });
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  Gate release;
  RpcClient client;
  client.RegisterHandler("slow", [&](uint64_t, const char*, uint32_t, std::string& result) {
    // Holds the true answer back until the forged ones have been read.
    release.Pass();
    result = "genuine";
  });
  ASSERT_TRUE(client.Connect("127.0.0.1", server.GetPort()));
  std::string id;
  // This test sets no connected observer, so it repeats the call until the first one gets through.
  // The answer is the connection id that CallAsync needs.
  ASSERT_TRUE(Eventually([&] { return client.Call("whoami", "", id, 5) == RpcStatus::Success; }));

  std::mutex mutex;
  std::vector<std::pair<RpcStatus, std::string>> results;
  Latch answered;
  ASSERT_EQ(server.CallAsync(std::stoull(id), "slow", "",
                             [&](RpcStatus status, const std::string& result) {
                               {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 results.emplace_back(status, result);
                               }
                               answered.Add();
                             }),
            RpcStatus::Success);
  // Another connection answers every id it might guess, then asks
  // something: its answer shows that the server has read the forgeries.
  RawPeer forger(server.GetPort());
  std::string forgeries;
  // Request ids start at 1 and count up, so the one outstanding call is certain to be among the
  // first eight.
  for (uint32_t guess = 1; guess <= 8; ++guess) {
    // The last byte of a response's payload is its status, and 0 is Success. These frames are
    // therefore valid in everything but the connection they come on.
    forgeries += RawPeer::Frame(kResponse, guess, "slow", std::string("forged\0", 7));
  }
  // Sent behind the forgeries in one stream, so the server reaches this request only after it has
  // read all of them.
  ASSERT_TRUE(forger.Send(forgeries + RawPeer::Frame(kRequest, 99, "echo", "sync")));
  const RawPeer::Received echoed = forger.Next();
  ASSERT_EQ(echoed.id, 99u);
  EXPECT_EQ(answered.Count(), 0) << "completed by another connection";

  release.Open();
  ASSERT_TRUE(answered.WaitFor(1));
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly one result: the forged answers neither completed the call nor used it up.
  EXPECT_THAT(results, ::testing::ElementsAre(std::make_pair(RpcStatus::Success, "genuine")));
}

// The server's process, telling the test when a peer has finished sending.
class WatchedServerProcess : public RpcServerProcess {
 public:
  using RpcServerProcess::RpcServerProcess;
  // The gate opens only after the base class has dealt with the end of the requests, so the test
  // goes on from a settled state. The base's decision is returned unchanged.
  bool OnPeerFinished(Socket::ConnectionId id) override {
    const bool owes = RpcServerProcess::OnPeerFinished(id);
    finished.Open();
    return owes;
  }
  Gate finished;
};

TEST(RpcHalfCloseTest, AnswersOwedAtTheEndOfTheRequestsAreStillSent) {
  // Put together from the socket server and its process instead of an RpcServer, so that the
  // watching process can take the usual one's place.
  auto server = std::make_shared<Socket::TcpServer>();
  auto process = std::make_shared<WatchedServerProcess>(2, FrameLimits());
  Gate release;
  process->Handlers().RegisterHandler("slow",
                                      [&](uint64_t, const char*, uint32_t, std::string& result) {
                                        release.Pass();
                                        result = "late answer";
                                      });
  server->SetProcess(process);
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  RawPeer peer(server->GetPort());
  ASSERT_TRUE(peer.Send(RawPeer::Frame(kRequest, 7, "slow", "")));
  // Closes only the sending half: the server sees the end of the stream, while the peer can still
  // receive.
  ASSERT_TRUE(Tessel::Testing::Net::ShutdownSending(peer.Handle()));
  // The end of the requests is seen while the answer is still owed.
  ASSERT_TRUE(process->finished.Pass());
  release.Open();
  const RawPeer::Received answer = peer.Next();
  EXPECT_EQ(answer.kind, kResponse);
  EXPECT_EQ(answer.id, 7u);
  // Eleven characters of text and the status byte 0 for Success make 12.
  EXPECT_EQ(answer.payload, std::string("late answer\0", 12));
  EXPECT_EQ(peer.Next().kind, -1) << "then the connection ends";
  server->Stop();
}

// Requests a server had received all at once are served to the last, though
// the socket does not become readable again; a request that trickles in
// byte by byte is served too.
TEST(RpcServerReadTest, ABurstOfRequestsAndARequestByteByByteAreAllAnswered) {
  RpcServer server(2);
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  auto peer = std::make_shared<Socket::TcpClientSocket>();
  ASSERT_TRUE(peer->Create());
  ASSERT_TRUE(peer->Connect(Socket::SocketAddress("127.0.0.1", server.GetPort())));
  // Without blocking, a read that finds nothing returns NeedMore, so Eventually can limit the
  // wait.
  ASSERT_TRUE(peer->SetBlocking(false));
  auto send = [&](const std::string& bytes) {
    return peer->Send(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
  };
  auto answers = std::make_shared<RpcReadTransport>(peer);
  // The next answer, within the tests' bound.
  auto next = [&]() -> std::shared_ptr<RpcResponse> {
    for (;;) {
      Socket::ReadResult result = Socket::ReadResult::NeedMore;
      if (!Eventually([&] { return (result = answers->Read()) != Socket::ReadResult::NeedMore; })) {
        return nullptr;
      }
      // The message is taken out before Reset clears the transport for the next frame. Heartbeats
      // pass through here as well and are then skipped.
      auto data = RpcSerializer().Deserialize(answers);
      answers->Reset();
      if (result == Socket::ReadResult::MessageReady) {
        // Gives null if the message is not a response, which the caller's assertion catches.
        return std::dynamic_pointer_cast<RpcResponse>(data);
      }
      if (result != Socket::ReadResult::HeartbeatFrame) return nullptr;
    }
  };

  constexpr uint32_t kRequests = 100;
  std::string burst;
  // The payload repeats the id, so each answer can be matched with its request. A frame has 20
  // bytes and the digits, 2192 for all hundred, so many requests are waiting when the server first
  // reads.
  for (uint32_t id = 1; id <= kRequests; ++id) {
    burst += RawPeer::Frame(kRequest, id, "echo", std::to_string(id));
  }
  ASSERT_TRUE(send(burst));
  // Answers need not come in the order of the requests, so their ids are collected in a set. Its
  // size at the end shows that none was answered twice or left out.
  std::set<uint32_t> answered;
  for (uint32_t i = 0; i < kRequests; ++i) {
    auto answer = next();
    ASSERT_TRUE(answer) << "after " << i << " answers";
    EXPECT_EQ(answer->payload, std::to_string(answer->id));
    answered.insert(answer->id);
  }
  EXPECT_EQ(answered.size(), size_t{kRequests});

  const std::string request = RawPeer::Frame(kRequest, 500, "echo", "slowly");
  // The server gets the 26 bytes of this frame one send at a time and has to keep what it has read
  // until the frame is complete.
  for (char byte : request) ASSERT_TRUE(send(std::string(1, byte)));
  auto answer = next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 500u);
  EXPECT_EQ(answer->payload, "slowly");
}

TEST(RpcLimitsTest, ACallBeyondTheLimitsFailsAloneAndUnsent) {
  // 64 bytes for a method name and 1024 for a payload, used by both the server and the client.
  const FrameLimits limits{64, 1024};
  Latch started;
  Gate release;
  RpcServer server(2, limits);
  server.RegisterHandler("slow", [&](uint64_t, const char*, uint32_t, std::string&) {
    started.Add();
    release.Pass();
  });
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  server.RegisterHandler("huge", [](uint64_t, const char*, uint32_t, std::string& result) {
    result.assign(1024, 'r');  // with its status byte, one more than the peer takes
  });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  RpcClient client(limits);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.GetPort()));
  std::string ignored;
  ASSERT_TRUE(
      Eventually([&] { return client.Call("echo", "", ignored, 5) == RpcStatus::Success; }));

  // Starts as a status the call should not end with, so the check below cannot pass by accident.
  RpcStatus inFlight = RpcStatus::NoHandler;
  std::thread caller([&] { inFlight = client.Call("slow", "", ignored, 0); });
  // The slow call has to be inside its handler before the oversized ones are tried, or it would
  // not show that they leave a waiting call alone.
  ASSERT_TRUE(started.WaitFor(1));
  std::string result;
  // One byte over the payload limit; the next line is one byte over the method limit. Both are
  // refused by the client.
  EXPECT_EQ(client.Call("echo", std::string(1025, 'x'), result, 5), RpcStatus::SendFailed);
  EXPECT_EQ(client.Call(std::string(65, 'm'), "", result, 5), RpcStatus::SendFailed);
  release.Open();
  caller.join();
  EXPECT_EQ(inFlight, RpcStatus::Success) << "the call already under way is not failed";
  // Nor does an answer the client could not take break the connection.
  EXPECT_EQ(client.Call("huge", "", result, 5), RpcStatus::HandlerException);
  // 1024 bytes and the status byte make 1025, so the server sends HandlerException with an empty
  // result in place of the answer.
  EXPECT_EQ(result, "");
  // The request is within the limit, and its answer of 1023 bytes and the status byte is exactly
  // 1024, the largest that passes.
  EXPECT_EQ(client.Call("echo", std::string(1023, 'x'), result, 5), RpcStatus::Success);
  EXPECT_EQ(result.size(), 1023u);
}

TEST(CallMapTest, RequestIdsStartAtOneAndCount) {
  CallMap calls(std::make_shared<RpcSerializer>(), "Test");
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(calls.Register(9, std::make_shared<CallContext>("m")), expected);
  }
  EXPECT_TRUE(calls.Unregister(9, 2));
  // The first removal took the call out, so the second finds nothing. The result tells a caller
  // whether the call was still waiting.
  EXPECT_FALSE(calls.Unregister(9, 2));
  // The freed id 2 is not used again, so a late answer to the old call cannot be taken for that of
  // a new one.
  EXPECT_EQ(calls.Register(9, std::make_shared<CallContext>("m")), 4u);
}

// The thread that reads an answer, or sees the connection close, wakes the
// waiting caller itself: no thread of the call map's own takes part.
TEST(CallMapTest, AnAnswerWakesItsCallerFromTheThreadThatReadIt) {
  // The call map writes its requests into one end, and the test plays the server at the other.
  Tessel::Testing::Net::Handle reader, writer;
  ASSERT_TRUE(Tessel::Testing::Net::ConnectedPair(reader, writer));
  const unsigned char noPeer[16] = {};
  auto ours = std::make_shared<Socket::TcpSocket>(writer, noPeer);
  RpcReadTransport requests(std::make_shared<Socket::TcpSocket>(reader, noPeer));
  CallMap calls(std::make_shared<RpcSerializer>(), "Wake");
  // One round ends with an answer and the next with a closed connection, on the same call map and
  // sockets.
  for (const bool answered : {true, false}) {
    std::string result;
    auto call = std::async(std::launch::async, [&] {
      return calls.CallSync(3, std::make_shared<RpcWriteTransport>(ours), "m", "question", result,
                            20);
    });
    // The request has to be read before it can be answered, because its id is known only from the
    // frame.
    ASSERT_TRUE(Eventually([&] { return requests.Read() == Socket::ReadResult::MessageReady; }));
    bool isRequest = false;
    uint32_t id = 0;
    std::string method;
    std::shared_ptr<Bytes> payload;
    ASSERT_TRUE(requests.TakeMessage(isRequest, id, method, payload));
    // Clears the finished frame, so the second round can read its request with the same transport.
    requests.Reset();
    if (answered) {
      calls.OnResponse(3, std::make_shared<RpcResponse>(id, "m", "answer", RpcStatus::Success));
    } else {
      calls.OnConnectionClosed(3);
    }
    // Waits with a bound before get, which would block for as long as the caller did.
    ASSERT_EQ(call.wait_for(Tessel::Testing::kBound), std::future_status::ready);
    EXPECT_EQ(call.get(), answered ? RpcStatus::Success : RpcStatus::SendFailed);
    EXPECT_EQ(result, answered ? "answer" : "");
  }
  // The name is cut to the 15 characters that Linux keeps. A thread of that name would mean the
  // wake-up had gone through a helper thread.
  EXPECT_EQ(Tessel::Testing::ThreadsNamed("Wake-CallMap-sy"), 0);
}

TEST(CallMapTest, AResponseForNoCallIsDropped) {
  CallMap calls(std::make_shared<RpcSerializer>(), "Test");
  // No call has id 77 and connection 1 has none waiting, so both events must pass without effect.
  // The next id is still 1.
  calls.OnResponse(1, std::make_shared<RpcResponse>(77, "m", "x", RpcStatus::Success));
  calls.OnConnectionClosed(1);
  EXPECT_EQ(calls.Register(1, std::make_shared<CallContext>("m")), 1u);
}

}  // namespace
}  // namespace Tessel::Rpc
