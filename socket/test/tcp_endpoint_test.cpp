/*
 * Runs a TCP client and server against each other over loopback, with bare sockets standing in for
 * peers that send garbage, fall silent or never read. The endpoints' own threads report each event
 * to a process object, which stores it in a Recorder. The test's thread waits there for a count to
 * be reached and only then checks further, so event order comes from the recorder and not from
 * sleeps. Counts in a recorder add up over the whole test, which is why a second connection is
 * awaited as `connects == 2`. Thread and descriptor counts taken before and after show whether an
 * endpoint leaves anything behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.h"
#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/threads.h"
#include "test_framing.h"

namespace Tessel::Socket {
namespace {

using ::testing::HasSubstr;
using Testing::SendMessage;

// Neither endpoint is given a process here, so both calls must refuse. The thread count is
// compared as well, because a refused call must not leave a worker running.
TEST(TcpEndpointNoProcessTest, NeitherConnectNorStartWithoutAProcess) {
  const int threads = Threads();
  auto client = std::make_shared<TcpClient>(true);
  EXPECT_FALSE(client->Connect("127.0.0.1", 1));
  auto server = std::make_shared<TcpServer>();
  EXPECT_FALSE(server->Start("127.0.0.1", 0));
  EXPECT_EQ(Threads(), threads);
}

TEST_F(EndpointTest, PortZeroTakesAFreePortAndMessagesTravelBothWays) {
  StartServer();
  EXPECT_NE(port, 0);
  ConnectClient();
  EXPECT_EQ(Tessel::Testing::ThreadsNamed("TcpServerImpl-1"), 1);

  // The server process echoes what it receives, so one message in the client's recorder proves
  // both directions.
  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "ping"));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.messages[0]; }), "ping");

  const ConnectionId id = ServerSideId();
  auto peer = server->GetPeerAddress(id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Ip(), "127.0.0.1");
  EXPECT_EQ(peer->Port(), client->GetLocalAddress()->Port());
  // Only one connection exists, so `id + 1000` names none: the lookups must come back empty
  // instead of failing in some other way.
  EXPECT_FALSE(server->CreateWriteTransport(id + 1000));
  EXPECT_FALSE(server->GetPeerAddress(id + 1000));

  client->Disconnect();
  // Read without waiting: the client must have reported the loss by the time Disconnect returns.
  // The server learns of it on its own thread, so its count is awaited.
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
  ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  EXPECT_FALSE(server->CreateWriteTransport(id));
}

TEST_F(EndpointTest, ServerCloseIsReportedOnceAndNotRetriedByDefault) {
  ConnectClient();
  server->Close(ServerSideId());
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  // The counts are read only once the client is idle; read earlier, an unwanted retry could still
  // be on its way and go unseen.
  ASSERT_TRUE(ClientIdle());
  EXPECT_EQ(serverProcess->events.Get([](Recorder& r) { return r.connects; }), 1);
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
}

TEST_F(EndpointTest, ReconnectsAtMostTheAllowedNumberOfTimes) {
  // No wait between attempts, and at most three of them.
  client->SetReconnect(0, 3);
  ConnectClient();
  server->Stop();  // closes the connection; nothing listens any more
  ASSERT_TRUE(ClientIdle());
  // The first connect succeeded, so all three failures are retries. An initial connect that fails
  // counts as well, as AConnectThatFailsAtOnceEndsTheAttempt shows.
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.failedConnects; }), 3);
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
}

TEST_F(EndpointTest, AClientFindsItsServerAgainWhenItReturns) {
  // Retries without a wait can fail very quickly, so the allowance is huge; a small one could be
  // used up before the server is back.
  client->SetReconnect(0, 1000000);
  ConnectClient();
  server->Stop();
  // Two failures prove that the client was already retrying while nothing listened. The server
  // then has to take the same port again, since that is where the client keeps trying.
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.failedConnects >= 2; }));
  ASSERT_TRUE(server->Start("127.0.0.1", port));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.connects == 2; }));
  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "again"));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST_F(EndpointTest, DisconnectEndsAReconnectWaitAtOnce) {
  // The wait is far longer than the test's bound, so a Disconnect that slept it out would fail the
  // time check below.
  client->SetReconnect(3600, 5);
  ConnectClient();
  server->Close(ServerSideId());
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  auto started = std::chrono::steady_clock::now();
  client->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - started, Tessel::Testing::kBound);
  // Checked directly after Disconnect returns, so the worker must have ended by then and not some
  // time later.
  EXPECT_EQ(ClientWorkers(), 0);
}

TEST_F(EndpointTest, AConnectThatFailsAtOnceEndsTheAttempt) {
  client->SetReconnect(0, 2);
  // A TCP connect to the broadcast address is refused by the system itself, so the failure comes
  // at once and needs no peer.
  EXPECT_FALSE(client->Connect("255.255.255.255", 9));
  ASSERT_TRUE(ClientIdle());
  // The first attempt and two more.
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.failedConnects; }), 3);
}

TEST_F(EndpointTest, BothEndsSendHeartbeats) {
  client->SetHeartbeat(true, 1);
  server->SetHeartbeat(true, 1);
  ConnectClient();
  // The server counts heartbeats by connection, so the id is needed to show that they were
  // credited to this client.
  const ConnectionId id = ServerSideId();
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.heartbeats >= 1; }));
  EXPECT_TRUE(
      serverProcess->events.WaitFor([&](Recorder& r) { return r.heartbeatsById[id] >= 1; }));
}

// The test sends nothing from the client, so the server's timeout has to end the connection. Both
// recorders are checked: the side that closes must report the loss just as the side that is closed
// does.
TEST_F(EndpointTest, ASilentClientIsClosedByTheServer) {
  server->SetTimeout(true, 1);
  ConnectClient();
  EXPECT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
}

TEST_F(EndpointTest, ASilentServerIsClosedByTheClient) {
  client->SetTimeout(true, 1);
  ConnectClient();
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  EXPECT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
}

TEST_F(EndpointTest, TrafficKeepsATimedConnectionOpen) {
  client->SetTimeout(true, 1);
  server->SetTimeout(true, 1);
  ConnectClient();
  // Fifteen rounds with a pause of 100 ms each last at least 1.5 s. Each tick is echoed, so both
  // ends keep receiving and neither timeout may fire.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "tick"));
    ASSERT_TRUE(clientProcess->events.WaitFor(
        [&](Recorder& r) { return r.messages.size() == static_cast<size_t>(i + 1); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // paces the traffic
  }
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 0);
}

// A raw peer that sends what the test gives it.
std::shared_ptr<TcpClientSocket> RawPeer(uint16_t port) {
  // EXPECT is used because gtest's fatal ASSERT macros work only in functions that return void.
  // The socket is returned even if a step failed.
  auto peer = std::make_shared<TcpClientSocket>();
  EXPECT_TRUE(peer->Create());
  EXPECT_TRUE(peer->Connect(SocketAddress("127.0.0.1", port)));
  return peer;
}

TEST_F(EndpointTest, GarbageAndTruncatedFramesCloseOnlyTheirConnection) {
  ConnectClient();
  auto garbage = RawPeer(port);
  // 0xFF is neither of the two marks, so the reader breaks the stream at the first byte.
  ASSERT_EQ(garbage->Send("\xFF\xFF", 2), 2);
  auto truncated = RawPeer(port);
  // A message mark, four length bytes and only four bytes of body. In either byte order the length
  // is far above four, so the reader keeps waiting for more. The size is passed explicitly because
  // the data contains zero bytes.
  ASSERT_EQ(truncated->Send("\x5A\x00\x00\x10\x00half", 9), 9);
  // The client and the two raw peers make three. Waiting here ensures that the truncated peer is
  // accepted before it closes.
  ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.connects == 3; }));
  truncated->Close();
  // One loss for the broken stream and one for the frame cut short; the client's connection is not
  // among them.
  EXPECT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 2; }));
  EXPECT_TRUE(serverProcess->events.Get([](Recorder& r) { return r.messages.empty(); }));

  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "still here"));
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST_F(EndpointTest, AThousandConnectionsComeAndGoWithoutLeaks) {
  StartServer();
  // Taken with the server already listening, so its own descriptors belong to the baseline.
  const int descriptors = OpenDescriptors();
  const int threads = 1;  // the server's, once it has named itself
  ASSERT_TRUE(Eventually([] { return Threads() == 1; }));
  constexpr int kConnections = 1000;
  constexpr int kBatch = 50;
  for (int done = 0; done < kConnections; done += kBatch) {
    std::vector<std::shared_ptr<TcpClientSocket>> peers;
    for (int i = 0; i < kBatch; ++i) peers.push_back(RawPeer(port));
    // The count is cumulative: with `done` at 100 it waits for 150. No peer closes before its
    // whole batch is accepted, and no new one comes before the count is reached, so the equality
    // cannot be overshot.
    ASSERT_TRUE(
        serverProcess->events.WaitFor([&](Recorder& r) { return r.connects == done + kBatch; }));
    for (auto& peer : peers) peer->Close();
  }
  ASSERT_TRUE(
      serverProcess->events.WaitFor([&](Recorder& r) { return r.disconnects == kConnections; }));
  // Polled, since the recorded event alone does not say that the descriptor is already closed.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(Threads(), threads);
}

// Writes `block` to the connection until a write is refused; the number
// that were taken. Each returns at once: nothing waits for the peer.
int WriteUntilRefused(const std::function<std::shared_ptr<WriteTransportBase>()>& transport,
                      const std::string& block) {
  // The cap ends the loop if writes are never refused, and callers check that it was not reached.
  // A transport is fetched for each write, so a connection that is gone, which yields a null
  // transport, counts as a refusal too.
  int taken = 0;
  while (taken < 100000 && SendMessage(transport(), block)) ++taken;
  return taken;
}

TEST_F(EndpointTest, APeerThatDoesNotReadIsClosedWhileOthersAreServed) {
  server->SetSendLimit(1 << 20);
  ConnectClient();
  auto stuck = RawPeer(port);  // connects and never reads
  stuck->FillLocal();
  ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.connects == 2; }));
  // Read once both connects are recorded, because the test needs the id of `stuck`, the later of
  // the two.
  const ConnectionId id = ServerSideId();
  // The local address of the raw socket is the peer address that the server sees and is expected
  // to log.
  const std::string peer = "127.0.0.1:" + std::to_string(stuck->Local()->Port());

  ::testing::internal::CaptureStderr();
  const int taken = WriteUntilRefused([&] { return server->CreateWriteTransport(id); },
                                      std::string(64 << 10, 'x'));
  // Kept in a variable and checked after the capture has ended: a fatal assertion here would leave
  // the test with stderr still captured. The predicate looks for this very id, so the loss of the
  // other client could not satisfy it.
  const bool closed = serverProcess->events.WaitFor([&](Recorder& r) {
    return std::find(r.disconnected.begin(), r.disconnected.end(), id) != r.disconnected.end();
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The limit of 1 << 20 bytes holds 16 blocks of 64 << 10, and the system's socket buffers take
  // some on top.
  EXPECT_GT(taken, 16) << "at least the limit is taken";
  EXPECT_LT(taken, 100000);
  EXPECT_TRUE(closed);
  EXPECT_THAT(log, HasSubstr("Closing connection " + std::to_string(id) + " from " + peer +
                             ": the peer does not take what it is sent"));

  // The echo shows that the full queue of one connection did not block the server for the others.
  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "still served"));
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST(TcpClientSlowServerTest, AServerThatDoesNotReadLosesItsClient) {
  TcpServerSocket listener;  // accepts, and never reads
  ASSERT_TRUE(listener.Create());
  ASSERT_TRUE(listener.Bind(SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(listener.Listen(1));
  const uint16_t port = listener.Local()->Port();
  auto client = std::make_shared<TcpClient>(true);
  auto process = std::make_shared<TestClientProcess>();
  client->SetProcess(process);
  client->SetSendLimit(1 << 20);
  // Connect can succeed before Accept is called, because the system completes the handshake for a
  // listening socket by itself. One thread can therefore play both parts.
  ASSERT_TRUE(client->Connect("127.0.0.1", port));
  // Held until the end of the test, so that the server's side stays in use while nothing reads
  // from it.
  auto accepted = listener.Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(process->events.WaitFor([](Recorder& r) { return r.connects == 1; }));

  ::testing::internal::CaptureStderr();
  const int taken =
      WriteUntilRefused([&] { return client->CreateWriteTransport(); }, std::string(64 << 10, 'x'));
  const bool closed = process->events.WaitFor([](Recorder& r) { return r.disconnects == 1; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(taken, 100000);
  EXPECT_TRUE(closed);
  EXPECT_THAT(log, HasSubstr("Closing the connection to 127.0.0.1:" + std::to_string(port) +
                             ": the peer does not take what it is sent"));
  client->Disconnect();
}

// Frames written by several threads at once, many of them queued, arrive
// whole and in each writer's order.
TEST_F(EndpointTest, QueuedWritesKeepTheirBytesAndOrder) {
  ConnectClient();
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> writers;
  // Refusals are counted by four threads and checked after the join, when no writer can still
  // change the number.
  std::atomic<int> refused{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that frames straddle what the system takes at once.
        std::string body = std::to_string(w) + ":" + std::to_string(i) + ":";
        // Lengths run from 1 to 196608. Writer 0 starts with 1 and then 7920 letters; writer 3
        // ends with 33205, since (39 * 7919 + 3 * 104729) % 196608 is 33204. Each writer fills
        // with its own letter, so that foreign bytes stand out.
        body.append(static_cast<size_t>(1 + (i * 7919 + w * 104729) % (192 << 10)),
                    static_cast<char>('a' + w));
        if (!SendMessage(client->CreateWriteTransport(), body)) ++refused;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(serverProcess->events.WaitFor(
      [&](Recorder& r) { return r.messages.size() == size_t{kWriters * kEach}; }));
  const auto messages = serverProcess->events.Get([](Recorder& r) { return r.messages; });
  // Holds the index expected next from each writer. Frames of different writers may interleave
  // freely; only the order within one writer is fixed.
  int next[kWriters] = {};
  for (const std::string& body : messages) {
    const size_t first = body.find(':');
    const size_t second = body.find(':', first + 1);
    // Also catches a missing first colon: npos + 1 wraps to 0, so the second search fails as well.
    // Without this check std::stoi could throw on a damaged body.
    ASSERT_NE(second, std::string::npos);
    const int w = std::stoi(body.substr(0, first));
    const int i = std::stoi(body.substr(first + 1, second - first - 1));
    ASSERT_TRUE(w >= 0 && w < kWriters);
    EXPECT_EQ(i, next[w]++) << "writer " << w;
    // After the second colon only the writer's letter may follow; any other byte means that two
    // frames were mixed.
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + w), second + 1), std::string::npos);
  }
}

// Many messages in one write: both ends read them all, although the last of
// them were received with the first and the socket never becomes readable
// again.
TEST_F(EndpointTest, ABurstInOneWriteIsReadToItsLastMessage) {
  ConnectClient();
  constexpr int kMessages = 200;
  auto burst = [](WriteTransportBase& transport) {
    // The frames are put together by hand because TestWriteTransport::Send flushes after each one,
    // while here a single Flush must carry all 200.
    transport.Reserve(0);
    for (int i = 0; i < kMessages; ++i) {
      // Sizes vary, so that messages straddle what one receive takes.
      const std::string body = std::to_string(i) + ":" + std::string((i * 37) % 400, 'm');
      // Message 10 has 370 letters after its number, message 11 only 7, since 407 % 400 is 7. Its
      // body "11:mmmmmmm" is 10 bytes long and takes 15 with mark and length.
      transport.PutByte(Testing::kMessageMark);
      transport.PutUInt32(static_cast<uint32_t>(body.size()));
      transport.PutBytes(body.data(), body.size());
    }
    return transport.Flush();
  };
  // Compares the number before the colon with the position. An empty list passes, so the count has
  // to be awaited first.
  auto inOrder = [](const std::vector<std::string>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].substr(0, messages[i].find(':')) != std::to_string(i)) return false;
    }
    return true;
  };

  auto toServer = client->CreateWriteTransport();
  ASSERT_TRUE(toServer && burst(*toServer));
  ASSERT_TRUE(serverProcess->events.WaitFor(
      [](Recorder& r) { return r.messages.size() == size_t{kMessages}; }));
  EXPECT_TRUE(inOrder(serverProcess->events.Get([](Recorder& r) { return r.messages; })));
  // The server echoed each one on its own; the client read them all.
  ASSERT_TRUE(clientProcess->events.WaitFor(
      [](Recorder& r) { return r.messages.size() == size_t{kMessages}; }));

  auto toClient = server->CreateWriteTransport(ServerSideId());
  ASSERT_TRUE(toClient && burst(*toClient));
  // The client's recorder already holds the 200 echoes from the first half, so the burst from the
  // server occupies positions 200 to 399.
  ASSERT_TRUE(clientProcess->events.WaitFor(
      [](Recorder& r) { return r.messages.size() == size_t{2 * kMessages}; }));
  auto messages = clientProcess->events.Get([](Recorder& r) { return r.messages; });
  EXPECT_TRUE(inOrder({messages.begin() + kMessages, messages.end()}));
}

TEST_F(EndpointTest, ConnectionIdsAreNeverUsedTwice) {
  StartServer();
  // Each peer goes before the next comes, so the system hands the next one
  // the descriptor the last one had.
  for (int i = 1; i <= 20; ++i) {
    auto peer = RawPeer(port);
    ASSERT_TRUE(serverProcess->events.WaitFor([&](Recorder& r) { return r.connects == i; }));
    peer->Close();
    ASSERT_TRUE(serverProcess->events.WaitFor([&](Recorder& r) { return r.disconnects == i; }));
  }
  // Holds the ids of all 20 connections. A repeated one would make the set smaller than the list.
  const auto ids = serverProcess->events.Get([](Recorder& r) { return r.connected; });
  EXPECT_EQ(std::set<ConnectionId>(ids.begin(), ids.end()).size(), ids.size());
  // Zero must not be given to a connection.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ConnectionId{0}), 0);
}

TEST_F(EndpointTest, AConnectFromACallbackMovesTheOneWorker) {
  StartServer();
  auto other = std::make_shared<TcpServer>();
  auto otherProcess = std::make_shared<TestServerProcess>();
  other->SetProcess(otherProcess);
  ASSERT_TRUE(other->Start("127.0.0.1", 0));
  auto hooked = std::make_shared<HookedClientProcess>();
  client->SetProcess(hooked);
  std::atomic<bool> accepted{false};
  // Set before Connect, since the callback can come as soon as the connection stands. It refers to
  // locals of this test, so the client has to be disconnected before they go out of scope.
  hooked->onConnect = [&](ClientBase& self) {
    accepted = self.Connect("127.0.0.1", other->GetPort());
  };
  ASSERT_TRUE(client->Connect("127.0.0.1", port));

  ASSERT_TRUE(hooked->events.WaitFor([](Recorder& r) { return r.connects == 2; }));
  EXPECT_TRUE(accepted.load());
  // Read when the second connect is already recorded, so the loss of the first connection must
  // have been reported before it.
  EXPECT_EQ(hooked->events.Get([](Recorder& r) { return r.disconnects; }), 1) << "the first one";
  ASSERT_TRUE(otherProcess->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
  // Connecting from the callback must reuse the running worker and not add another.
  EXPECT_EQ(ClientWorkers(), 1);
  // The loss of the new connection is reported too.
  other->Close(otherProcess->events.Get([](Recorder& r) { return r.connected.back(); }));
  EXPECT_TRUE(hooked->events.WaitFor([](Recorder& r) { return r.disconnects == 2; }));
  client->Disconnect();
  EXPECT_EQ(ClientWorkers(), 0);
  other->Stop();
}

// A server process whose observer stops the server again.
class StoppingServerProcess : public TestServerProcess {
 public:
  // The loss is recorded before Stop is called again, so the count is right even if that nested
  // call were to hang.
  void OnDisconnected(ConnectionId id) override {
    TestServerProcess::OnDisconnected(id);
    if (auto server = Server()) server->Stop();
  }
};

TEST(TcpServerStopTest, ObserversMayStopTheServerThemselves) {
  auto server = std::make_shared<TcpServer>();
  auto process = std::make_shared<StoppingServerProcess>();
  server->SetProcess(process);
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  auto peer = std::make_shared<TcpClientSocket>();
  ASSERT_TRUE(peer->Create());
  ASSERT_TRUE(peer->Connect(SocketAddress("127.0.0.1", server->GetPort())));
  ASSERT_TRUE(process->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
  std::atomic<bool> stopped{false};
  // Stop runs on a thread of its own, so that a deadlock between it and the observer's nested Stop
  // shows as a timeout and does not hang the test.
  std::thread stopping([&] {
    server->Stop();
    stopped = true;
  });
  const bool ended = Eventually([&] { return stopped.load(); });
  // Destroying a std::thread that is still joinable terminates the program, so it is detached
  // before the assertion leaves the test.
  if (!ended) stopping.detach();
  ASSERT_TRUE(ended);
  stopping.join();
  // Stop ran twice, but the one connection may be reported lost only once.
  EXPECT_EQ(process->events.Get([](Recorder& r) { return r.disconnects; }), 1);
}

TEST(TcpEndpointErrorTest, FailuresKeepTheSystemsReason) {
  // Keeps a port occupied, so that starting a server on it fails for a known reason.
  TcpServerSocket busy;
  ASSERT_TRUE(busy.Create());
  ASSERT_TRUE(busy.Bind(SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(busy.Listen(1));
  auto server = std::make_shared<TcpServer>();
  server->SetProcess(std::make_shared<TestServerProcess>());
  EXPECT_FALSE(server->Start("127.0.0.1", busy.Local()->Port()));
  EXPECT_EQ(server->LastError(), std::errc::address_in_use);
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  // A successful Start must clear the error left by the failed one.
  EXPECT_FALSE(server->LastError());
  server->Stop();

  auto client = std::make_shared<TcpClient>(true);
  client->SetProcess(std::make_shared<TestClientProcess>());
  EXPECT_FALSE(client->Connect("255.255.255.255", 9));
  EXPECT_TRUE(client->LastError()) << "the refusal's reason is kept";
  client->Disconnect();
}

TEST(TcpEndpointLifetimeTest, StoppingEverythingLeavesNoThreadOrDescriptor) {
  // Both baselines are taken before any endpoint exists, and are compared after the block has
  // released them all.
  const int descriptors = OpenDescriptors();
  const int threads = Threads();
  {
    auto server = std::make_shared<TcpServer>();
    server->SetProcess(std::make_shared<TestServerProcess>());
    ASSERT_TRUE(server->Start("", 0));
    auto process = std::make_shared<TestClientProcess>();
    for (int i = 0; i < 5; ++i) {
      auto client = std::make_shared<TcpClient>(true);
      client->SetProcess(process);
      ASSERT_TRUE(client->Connect("127.0.0.1", server->GetPort()));
      // The five clients share one process, so its count grows from 1 to 5 over the loop.
      ASSERT_TRUE(process->events.WaitFor([&](Recorder& r) { return r.connects == i + 1; }));
      client->Disconnect();
    }
  }
  // Nothing stops the server explicitly: leaving the block has to close its listener and end its
  // thread. The counts are read once, without polling, so this must be finished when the block is
  // left.
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Threads(), threads);
}

}  // namespace
}  // namespace Tessel::Socket
