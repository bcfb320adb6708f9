#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tessel/socket/socket.h"
#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/threads.h"
#include "test_framing.h"

namespace Tessel::Socket {
namespace {

using Tessel::Testing::Eventually;
using Testing::Recorder;
using Testing::SendMessage;
using Testing::TestClientProcess;
using Testing::TestServerProcess;

int CountEntries(const char* dir) {
  int count = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* entry = readdir(d)) count += entry->d_name[0] != '.';
    closedir(d);
  }
  return count;
}
int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
// Threads the endpoints started (sanitizer runtimes start their own).
int Threads() {
  int count = 0;
  for (const char* name :
       {"TcpClientImpl-1", "TcpClientImpl-2", "TcpServerImpl-1", "TcpServerImpl-0"}) {
    count += Tessel::Testing::ThreadsNamed(name);
  }
  return count;
}

int ClientWorkers() {
  return Tessel::Testing::ThreadsNamed("TcpClientImpl-1") +
         Tessel::Testing::ThreadsNamed("TcpClientImpl-2");
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<TcpServer>();
    serverProcess = std::make_shared<TestServerProcess>();
    server->SetProcess(serverProcess);
    client = std::make_shared<TcpClient>(true);
    clientProcess = std::make_shared<TestClientProcess>();
    client->SetProcess(clientProcess);
  }
  void TearDown() override {
    client->Disconnect();
    server->Stop();
  }

  // The server reads its heartbeat and time-out settings when it starts.
  void StartServer() {
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    port = server->GetPort();
  }
  void ConnectClient() {
    if (port == 0) StartServer();
    ASSERT_TRUE(client->Connect("127.0.0.1", port));
    ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
    ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
  }
  ConnectionId ServerSideId() {
    return serverProcess->events.Get([](Recorder& r) { return r.connected.back(); });
  }
  // The client's worker has ended: nothing more will happen on its own.
  bool ClientIdle() {
    return Eventually([] { return ClientWorkers() == 0; });
  }

  std::shared_ptr<TcpServer> server;
  std::shared_ptr<TestServerProcess> serverProcess;
  uint16_t port = 0;
  std::shared_ptr<TcpClient> client;
  std::shared_ptr<TestClientProcess> clientProcess;
};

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

  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "ping"));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.messages[0]; }), "ping");

  const ConnectionId id = ServerSideId();
  auto peer = server->GetPeerAddress(id);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Ip(), "127.0.0.1");
  EXPECT_EQ(peer->Port(), client->GetLocalAddress()->Port());
  EXPECT_FALSE(server->CreateWriteTransport(id + 1000));
  EXPECT_FALSE(server->GetPeerAddress(id + 1000));

  client->Disconnect();
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
  ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  EXPECT_FALSE(server->CreateWriteTransport(id));
}

TEST_F(EndpointTest, ServerCloseIsReportedOnceAndNotRetriedByDefault) {
  ConnectClient();
  server->Close(ServerSideId());
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  ASSERT_TRUE(ClientIdle());
  EXPECT_EQ(serverProcess->events.Get([](Recorder& r) { return r.connects; }), 1);
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
}

TEST_F(EndpointTest, ReconnectsAtMostTheAllowedNumberOfTimes) {
  client->SetReconnect(0, 3);
  ConnectClient();
  server->Stop();  // closes the connection; nothing listens any more
  ASSERT_TRUE(ClientIdle());
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.failedConnects; }), 3);
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.disconnects; }), 1);
}

TEST_F(EndpointTest, AClientFindsItsServerAgainWhenItReturns) {
  client->SetReconnect(0, 1000000);
  ConnectClient();
  server->Stop();
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.failedConnects >= 2; }));
  ASSERT_TRUE(server->Start("127.0.0.1", port));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.connects == 2; }));
  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "again"));
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST_F(EndpointTest, DisconnectEndsAReconnectWaitAtOnce) {
  client->SetReconnect(3600, 5);
  ConnectClient();
  server->Close(ServerSideId());
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  auto started = std::chrono::steady_clock::now();
  client->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - started, Tessel::Testing::kBound);
  EXPECT_EQ(ClientWorkers(), 0);
}

TEST_F(EndpointTest, AConnectThatFailsAtOnceEndsTheAttempt) {
  client->SetReconnect(0, 2);
  EXPECT_FALSE(client->Connect("255.255.255.255", 9));
  ASSERT_TRUE(ClientIdle());
  // The first attempt and two more.
  EXPECT_EQ(clientProcess->events.Get([](Recorder& r) { return r.failedConnects; }), 3);
}

TEST_F(EndpointTest, BothEndsSendHeartbeats) {
  client->SetHeartbeat(true, 1);
  server->SetHeartbeat(true, 1);
  ConnectClient();
  const ConnectionId id = ServerSideId();
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.heartbeats >= 1; }));
  EXPECT_TRUE(
      serverProcess->events.WaitFor([&](Recorder& r) { return r.heartbeatsById[id] >= 1; }));
}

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
  auto peer = std::make_shared<TcpClientSocket>();
  EXPECT_TRUE(peer->Create());
  EXPECT_TRUE(peer->Connect(SocketAddress("127.0.0.1", port)));
  return peer;
}

TEST_F(EndpointTest, GarbageAndTruncatedFramesCloseOnlyTheirConnection) {
  ConnectClient();
  auto garbage = RawPeer(port);
  ASSERT_EQ(garbage->Send("\xFF\xFF", 2), 2);
  auto truncated = RawPeer(port);
  ASSERT_EQ(truncated->Send("\x5A\x00\x00\x10\x00half", 9), 9);
  ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.connects == 3; }));
  truncated->Close();
  EXPECT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 2; }));
  EXPECT_TRUE(serverProcess->events.Get([](Recorder& r) { return r.messages.empty(); }));

  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "still here"));
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST_F(EndpointTest, AThousandConnectionsComeAndGoWithoutLeaks) {
  StartServer();
  const int descriptors = OpenDescriptors();
  const int threads = 1;  // the server's, once it has named itself
  ASSERT_TRUE(Eventually([] { return Threads() == 1; }));
  constexpr int kConnections = 1000;
  constexpr int kBatch = 50;
  for (int done = 0; done < kConnections; done += kBatch) {
    std::vector<std::shared_ptr<TcpClientSocket>> peers;
    for (int i = 0; i < kBatch; ++i) peers.push_back(RawPeer(port));
    ASSERT_TRUE(
        serverProcess->events.WaitFor([&](Recorder& r) { return r.connects == done + kBatch; }));
    for (auto& peer : peers) peer->Close();
  }
  ASSERT_TRUE(
      serverProcess->events.WaitFor([&](Recorder& r) { return r.disconnects == kConnections; }));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(Threads(), threads);
}

TEST(TcpEndpointLifetimeTest, StoppingEverythingLeavesNoThreadOrDescriptor) {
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
      ASSERT_TRUE(process->events.WaitFor([&](Recorder& r) { return r.connects == i + 1; }));
      client->Disconnect();
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Threads(), threads);
}

}  // namespace
}  // namespace Tessel::Socket
