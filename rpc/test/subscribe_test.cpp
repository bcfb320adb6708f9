#include "tessel/rpc/subscribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stalling_proxy.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_data.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

using ::testing::ElementsAre;

// Messages one subscriber received, for tests to wait on. The callback
// shares the state: a delivery already under way may outlive the inbox.
class Inbox {
 public:
  Subscriber Callback() {
    return [state = state_](const char* data, uint32_t size) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->messages.emplace_back(data, size);
      state->changed.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, Tessel::Testing::kBound,
                                    [&] { return state_->messages.size() >= count; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages.empty() ? std::string() : state_->messages.back();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A client and its manager. The manager comes once the client is connected,
// so its renewal of subscriptions after a connect cannot race the test.
struct Node {
  explicit Node(uint16_t port, FrameLimits limits = FrameLimits())
      : client(std::make_shared<RpcClient>(limits)) {
    auto connected = std::make_shared<Tessel::Testing::Gate>();
    client->SetConnectedObserver([connected] { connected->Open(); });
    EXPECT_TRUE(client->Connect("127.0.0.1", port));
    EXPECT_TRUE(connected->Pass());
    subscribe = std::make_unique<ClientSubscribeManager>(client);
  }

  std::shared_ptr<RpcClient> client;
  std::unique_ptr<ClientSubscribeManager> subscribe;
};

class SubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(0); }

  void StartServer(uint16_t port) {
    server = std::make_shared<RpcServer>(2);
    serverSubscribe = std::make_unique<ServerSubscribeManager>(server);
    ASSERT_TRUE(server->Start("127.0.0.1", port));
  }
  std::unique_ptr<Node> Connect() { return std::make_unique<Node>(server->GetPort()); }

  std::shared_ptr<RpcServer> server;
  std::unique_ptr<ServerSubscribeManager> serverSubscribe;
};

TEST_F(SubscribeTest, PublicationsReachEverySubscriberOfTheTopic) {
  auto a = Connect();
  auto b = Connect();
  Inbox first, second, other, local;
  a->subscribe->Subscribe("news", first.Callback());
  a->subscribe->Subscribe("news", second.Callback());
  a->subscribe->Subscribe("weather", other.Callback());
  serverSubscribe->Subscribe("news", local.Callback());

  b->subscribe->Publish("news", std::string("m\0one", 5), false);
  serverSubscribe->Publish("news", "two", false);
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(2));
  EXPECT_THAT(first.Messages(), ElementsAre(std::string("m\0one", 5), "two"));
  EXPECT_EQ(second.Messages(), first.Messages());
  EXPECT_EQ(local.Messages(), first.Messages());
  EXPECT_TRUE(other.Messages().empty());

  a->subscribe->Unsubscribe("news");
  serverSubscribe->Unsubscribe("news");
  b->subscribe->Publish("news", "three", false);
  b->subscribe->Publish("weather", "sun", false);
  ASSERT_TRUE(other.WaitFor(1));  // publications arrive in order
  EXPECT_EQ(first.Messages().size(), 2u);
  EXPECT_EQ(local.Messages().size(), 2u);
}

TEST_F(SubscribeTest, RetainedMessagesGreetLaterSubscribers) {
  auto publisher = Connect();
  publisher->subscribe->Publish("state", "old", true);
  publisher->subscribe->Publish("state", "new", true);
  auto late = Connect();
  Inbox inbox;
  late->subscribe->Subscribe("state", inbox.Callback());
  EXPECT_THAT(inbox.Messages(), ElementsAre("new")) << "before Subscribe returned";

  serverSubscribe->Publish("config", "server side", true);
  Inbox local;
  serverSubscribe->Subscribe("config", local.Callback());
  EXPECT_THAT(local.Messages(), ElementsAre("server side"));
}

TEST_F(SubscribeTest, ATopicHoldingTheMarkerIsNeverDelivered) {
  auto node = Connect();
  Inbox marked, plain;
  node->subscribe->Subscribe("a" + Marker + "b", marked.Callback());
  node->subscribe->Subscribe("plain", plain.Callback());
  serverSubscribe->Publish("a" + Marker + "b", "hidden", false);
  serverSubscribe->Publish("plain", "seen", false);
  ASSERT_TRUE(plain.WaitFor(1));
  EXPECT_TRUE(marked.Messages().empty());
}

TEST_F(SubscribeTest, ARestartedServerRegainsSubscriptionsAndRetainedMessages) {
  auto subscriber = Connect();
  subscriber->client->SetReconnect(0, 1000000);
  Inbox inbox;
  subscriber->subscribe->Subscribe("topic", inbox.Callback());
  subscriber->subscribe->Publish("kept", "retained by the client", true);

  const uint16_t port = server->GetPort();
  serverSubscribe.reset();
  server.reset();
  StartServer(port);

  // The client renews its subscription on reconnecting.
  ASSERT_TRUE(Tessel::Testing::Eventually([&] {
    serverSubscribe->Publish("topic", "after restart", false);
    return !inbox.Messages().empty();
  }));
  ASSERT_TRUE(Tessel::Testing::Eventually([&] {
    Inbox probe;
    serverSubscribe->Subscribe("kept", probe.Callback());
    serverSubscribe->Unsubscribe("kept");
    return !probe.Messages().empty();
  }));
}

TEST_F(SubscribeTest, AClosedSubscriberLosesItsSubscriptions) {
  server->RegisterHandler("whoami",
                          [](uint64_t connection, const char*, uint32_t, std::string& result) {
                            result = std::to_string(connection);
                          });
  std::string before, after;
  {
    auto leaving = Connect();
    Inbox gone;
    leaving->subscribe->Subscribe("u", gone.Callback());
    ASSERT_EQ(leaving->client->Call("whoami", "", before, 5), RpcStatus::Success);
  }
  // The system hands the next connection the lowest free descriptor, so
  // the newcomer usually inherits the old connection id: a subscription
  // left behind would reach it.
  auto fresh = Connect();
  ASSERT_EQ(fresh->client->Call("whoami", "", after, 5), RpcStatus::Success);
  std::atomic<int> stale{0};
  fresh->client->RegisterHandler(PublishMethodName("u"),
                                 [&](uint64_t, const char*, uint32_t, std::string&) { ++stale; });
  Inbox inbox;
  fresh->subscribe->Subscribe("t", inbox.Callback());
  serverSubscribe->Publish("u", "for the departed", false);
  serverSubscribe->Publish("t", "for the living", false);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(stale.load(), 0) << "connection ids " << before << " then " << after;
}

// A client of the raw RPC server counts the subscription traffic it causes.
TEST(ClientSubscribeTest, ASecondSubscriberOfATopicCausesNoTraffic) {
  auto server = std::make_shared<RpcServer>(1);
  std::mutex mutex;
  std::vector<std::string> subscribed;
  uint64_t connection = 0;
  server->RegisterHandler(SubscribeMethod,
                          [&](uint64_t id, const char* data, uint32_t size, std::string&) {
                            std::lock_guard<std::mutex> lock(mutex);
                            subscribed.emplace_back(data, size);
                            connection = id;
                          });
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  // Subscribed before the connection exists: the renewal on connecting
  // sends the one subscription.
  auto client = std::make_shared<RpcClient>();
  ClientSubscribeManager subscribe(client);
  Inbox one, two;
  subscribe.Subscribe("x", one.Callback());
  ASSERT_TRUE(client->Connect("127.0.0.1", server->GetPort()));
  ASSERT_TRUE(Tessel::Testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !subscribed.empty();
  }));
  subscribe.Subscribe("x", two.Callback());
  std::string ignored;
  EXPECT_EQ(client->Call("ping", "", ignored, 5), RpcStatus::NoHandler);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_THAT(subscribed, ElementsAre("x"));
  }
  Tessel::Testing::Gate answered;
  server->CallAsync(connection, PublishMethodName("x"), "hello",
                    [&](RpcStatus status, const std::string& result) {
                      EXPECT_EQ(status, RpcStatus::Success);
                      EXPECT_EQ(result, "");
                      answered.Open();
                    });
  ASSERT_TRUE(answered.Pass());
  EXPECT_THAT(one.Messages(), ElementsAre("hello"));
  EXPECT_THAT(two.Messages(), ElementsAre("hello"));
}

TEST_F(SubscribeTest, BadInputFromPeersLeavesTheServerServing) {
  auto node = Connect();
  auto bad = Connect();
  std::string ignored;
  // A publication without its separator, and a topic of a megabyte: its
  // publications are more than any client takes, so the subscriber that
  // asked for it loses its own connection.
  EXPECT_EQ(bad->client->Call(RemotePublishMethod, "no separator", ignored, 5), RpcStatus::Success);
  const std::string huge(1 << 20, 't');
  EXPECT_EQ(bad->client->Call(SubscribeMethod, huge, ignored, 5), RpcStatus::Success);
  serverSubscribe->Publish(huge, "to a topic no client can take", false);

  // A subscriber that never reads what it is sent.
  Socket::TcpClientSocket stuck;
  ASSERT_TRUE(stuck.Create());
  ASSERT_TRUE(stuck.Connect(Socket::SocketAddress("127.0.0.1", server->GetPort())));
  const std::string topic = "flood";
  std::string frame("\xAB\x00\x01\x00\x00\x00\x01", 7);
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(v >> shift);
  };
  put32(static_cast<uint32_t>(SubscribeMethod.size()));
  frame += SubscribeMethod;
  put32(static_cast<uint32_t>(topic.size()));
  frame += topic + "\xBA";
  ASSERT_EQ(stuck.Send(frame.data(), frame.size()), static_cast<int64_t>(frame.size()));

  auto listener = Connect();
  Inbox inbox;
  listener->subscribe->Subscribe(topic, inbox.Callback());
  const std::string big(1 << 20, 'b');
  // Until the stuck subscriber is dropped, its queue fills; the others are
  // served throughout.
  for (size_t i = 1; i <= 32; ++i) {
    serverSubscribe->Publish(topic, big, false);
    ASSERT_TRUE(inbox.WaitFor(i));
    EXPECT_EQ(node->client->Call("ping", "", ignored, 5), RpcStatus::NoHandler);
  }
}

}  // namespace
}  // namespace Tessel::Rpc

namespace Tessel::Rpc {
namespace {

TEST(SubscribeStallTest, AStalledSubscriberIsDroppedAndSubscribesAgain) {
  const FrameLimits limits{1024, 256 << 10};
  auto server = std::make_shared<RpcServer>(2, limits);
  ServerSubscribeManager serverSubscribe(server);
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  Testing::StallingProxy proxy(server->GetPort());
  Node stalling(proxy.Port(), limits);
  stalling.client->SetReconnect(0, 1000000);
  Node reading(server->GetPort(), limits);
  Inbox stalled, served;
  stalling.subscribe->Subscribe("t", stalled.Callback());
  reading.subscribe->Subscribe("t", served.Callback());
  serverSubscribe.Publish("t", "before", false);
  ASSERT_TRUE(stalled.WaitFor(1));

  // More than the way to a subscriber that stopped reading holds: it is
  // dropped, while the one that reads gets everything (paced, it keeps up),
  // and publishing never waits for either. Small messages fill the way to
  // the last byte, so a send finds no room at all rather than some.
  proxy.Stall(true);
  const std::string message(4 << 10, 'm');
  constexpr size_t kFlood = 3000;
  for (size_t i = 0; i < kFlood; ++i) {
    EXPECT_TRUE(serverSubscribe.Publish("t", message, false));
    if (i % 50 == 49) {
      ASSERT_TRUE(served.WaitFor(2 + i));
    }
  }

  // Reading again, it finds its connection closed, reconnects and subscribes
  // anew: nothing is lost for good.
  proxy.Stall(false);
  EXPECT_TRUE(Tessel::Testing::Eventually([&] {
    serverSubscribe.Publish("t", "after", false);
    return stalled.Last() == "after";
  }));
  EXPECT_LT(stalled.Messages().size(), 2 + kFlood) << "its connection was closed";
}

TEST(RetainTest, RetainedMessagesStayWithinTheirLimits) {
  auto server = std::make_shared<RpcServer>(2);
  ServerSubscribeManager serverSubscribe(server, RetainLimits{2, 100});
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  Node publisher(server->GetPort());
  // Topic and message bytes count together: 41 and 41.
  EXPECT_TRUE(publisher.subscribe->Publish("a", std::string(40, 'a'), true));
  EXPECT_TRUE(publisher.subscribe->Publish("b", std::string(40, 'b'), true));
  EXPECT_FALSE(publisher.subscribe->Publish("c", "c", true)) << "a third topic";
  EXPECT_FALSE(serverSubscribe.Publish("a", std::string(60, 'A'), true)) << "102 bytes";
  EXPECT_TRUE(serverSubscribe.Publish("a", std::string(50, 'A'), true)) << "replaced: 92 bytes";
  EXPECT_TRUE(publisher.subscribe->Publish("c", "not kept", false)) << "not retained: no limit";

  // What was refused reached nobody and is kept nowhere.
  Node later(server->GetPort());
  Inbox a, c;
  later.subscribe->Subscribe("a", a.Callback());
  later.subscribe->Subscribe("c", c.Callback());
  EXPECT_THAT(a.Messages(), ElementsAre(std::string(50, 'A')));
  EXPECT_TRUE(c.Messages().empty());
  Inbox local;
  serverSubscribe.Subscribe("c", local.Callback());
  EXPECT_TRUE(local.Messages().empty());
}

}  // namespace
}  // namespace Tessel::Rpc
