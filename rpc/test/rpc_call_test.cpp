#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "call_map.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

using Tessel::Testing::Eventually;
using Tessel::Testing::Gate;

// Counts what happened, for tests to wait on.
class Latch {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Tessel::Testing::kBound, [&] { return count_ >= count; });
  }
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
    server->RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                       std::string& result) { result.assign(data, size); });
    server->RegisterHandler("throw", [](uint64_t, const char*, uint32_t, std::string&) {
      throw std::runtime_error("handler failed");
    });
    server->RegisterHandler("wait", [this](uint64_t, const char*, uint32_t, std::string& result) {
      waiting.Add();
      gate.Pass();
      result = "late";
    });
    server->RegisterHandler("whoami", [this](uint64_t connection, const char*, uint32_t,
                                             std::string&) { clientId = connection; });
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    ConnectClient();
  }
  void TearDown() override { gate.Open(); }

  void ConnectClient() {
    client = std::make_unique<RpcClient>();
    client->SetConnectedObserver([this] { connected.Add(); });
    ASSERT_TRUE(client->Connect("127.0.0.1", server->GetPort()));
    ASSERT_TRUE(connected.WaitFor(1));
  }

  std::unique_ptr<RpcServer> server;
  std::unique_ptr<RpcClient> client;
  Latch connected;
  Latch waiting;
  Gate gate;
  std::atomic<uint64_t> clientId{0};
};

TEST_F(RpcCallTest, CallsReturnStatusAndPayload) {
  std::string result;
  const std::string payload("bin\0ary", 7);
  EXPECT_EQ(client->Call("echo", payload, result, 5), RpcStatus::Success);
  EXPECT_EQ(result, payload);

  result = "stale";
  EXPECT_EQ(client->Call("missing", "x", result, 5), RpcStatus::NoHandler);
  EXPECT_EQ(result, "");

  result = "stale";
  EXPECT_EQ(client->Call("throw", "x", result, 5), RpcStatus::HandlerException);
  EXPECT_EQ(result, "");
  EXPECT_EQ(client->Call("echo", "still up", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "still up");
}

TEST_F(RpcCallTest, ALateResponseIsDroppedAfterATimeout) {
  std::string result;
  EXPECT_EQ(client->Call("wait", "", result, 1), RpcStatus::Timeout);
  gate.Open();
  // The late answer must not be taken for the next call's.
  EXPECT_EQ(client->Call("echo", "next", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "next");
}

TEST_F(RpcCallTest, ACallWithoutTimeoutWaitsForItsAnswer) {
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

  std::vector<RpcStatus> statuses(3, RpcStatus::Success);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      std::string result;
      statuses[i] = client.Call("wait", "", result, 0);
    });
  }
  // Three requests of 20 bytes each have arrived: all three calls wait.
  size_t received = 0;
  char buffer[256];
  while (received < 60) {
    int64_t n = peer->Receive(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  peer->Close();
  for (auto& caller : callers) caller.join();
  EXPECT_THAT(statuses, ::testing::Each(RpcStatus::SendFailed));
}

TEST_F(RpcCallTest, WithoutAConnectionCallsFail) {
  client->Disconnect();
  std::string result;
  EXPECT_EQ(client->Call("echo", "x", result, 5), RpcStatus::SendFailed);
  RpcClient never;
  EXPECT_EQ(never.Call("echo", "x", result, 5), RpcStatus::SendFailed);
}

TEST_F(RpcCallTest, ASecondRegistrationReplacesTheFirst) {
  server->RegisterHandler(
      "echo", [](uint64_t, const char*, uint32_t, std::string& result) { result = "replaced"; });
  std::string result;
  EXPECT_EQ(client->Call("echo", "x", result, 5), RpcStatus::Success);
  EXPECT_EQ(result, "replaced");
}

TEST_F(RpcCallTest, TheServerCallsItsClients) {
  client->RegisterHandler("client.upper", [](uint64_t connection, const char* data, uint32_t size,
                                             std::string& result) {
    EXPECT_EQ(connection, 0u);
    for (uint32_t i = 0; i < size; ++i) result += static_cast<char>(std::toupper(data[i]));
  });
  std::string ignored;
  ASSERT_EQ(client->Call("whoami", "", ignored, 5), RpcStatus::Success);
  ASSERT_NE(clientId.load(), 0u);

  std::mutex mutex;
  std::vector<std::pair<RpcStatus, std::string>> results;
  Latch answered;
  auto record = [&](RpcStatus status, const std::string& result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.emplace_back(status, result);
    }
    answered.Add();
  };
  EXPECT_EQ(server->CallAsync(clientId, "client.upper", "abc", record), RpcStatus::Success);
  EXPECT_EQ(server->CallAsync(clientId, "client.none", "", record), RpcStatus::Success);
  ASSERT_TRUE(answered.WaitFor(2));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(
                           std::make_pair(RpcStatus::Success, std::string("ABC")),
                           std::make_pair(RpcStatus::NoHandler, std::string())));
}

TEST_F(RpcCallTest, CallingAClientThatIsNotConnectedFailsWithoutCallback) {
  bool called = false;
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
  while (got < bytes.size()) {
    int64_t n = raw.Receive(&bytes[got], bytes.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(bytes, std::string("\xAB\x00\x02\0\0\0\0\0\0\0\0\0\0\0\0\xBA", 16));
}

TEST_F(RpcCallTest, AnOversizedFrameClosesOnlyItsConnection) {
  Socket::TcpClientSocket raw;
  ASSERT_TRUE(raw.Create());
  ASSERT_TRUE(raw.Connect(Socket::SocketAddress("127.0.0.1", server->GetPort())));
  const std::string header("\xAB\x00\x01\x00\x00\x00\x01\x40\x00\x00\x00", 11);  // 1 GiB method
  ASSERT_EQ(raw.Send(header.data(), header.size()), 11);
  char buffer[64];
  int64_t n;
  // The greeting heartbeat, then the end of the stream.
  while ((n = raw.Receive(buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(n, 0);
  std::string result;
  EXPECT_EQ(client->Call("echo", "other", result, 5), RpcStatus::Success);
}

TEST(CallMapTest, RequestIdsStartAtOneAndCount) {
  CallMap calls(std::make_shared<RpcSerializer>(), "Test");
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(calls.Register(9, std::make_shared<CallContext>("m")), expected);
  }
  EXPECT_TRUE(calls.Unregister(9, 2));
  EXPECT_FALSE(calls.Unregister(9, 2));
  EXPECT_EQ(calls.Register(9, std::make_shared<CallContext>("m")), 4u);
}

TEST(CallMapTest, AResponseForNoCallIsDropped) {
  CallMap calls(std::make_shared<RpcSerializer>(), "Test");
  calls.OnResponse(1, std::make_shared<RpcResponse>(77, "m", "x", RpcStatus::Success));
  calls.OnConnectionClosed(1);
  EXPECT_EQ(calls.Register(1, std::make_shared<CallContext>("m")), 1u);
}

}  // namespace
}  // namespace Tessel::Rpc
