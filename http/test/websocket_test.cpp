#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "tessel/http/http_server.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"
#include "tessel/testing/tls.h"
#include "websocket_client.h"

namespace Tessel::Http {
namespace {

using Testing::WebsocketClient;
using Connection = std::shared_ptr<WebsocketConnection>;

// What the server's handlers saw, guarded for the test thread.
class Seen {
 public:
  void Add(const std::string& event, const Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    ids_.insert(connection->Id());
    last_ = connection;
    changed_.notify_all();
  }
  // Waits until `count` events were seen; all of them.
  std::vector<std::string> Events(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, Testing::kBound, [&] { return events_.size() >= count; });
    return events_;
  }
  size_t DistinctConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }
  Connection Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<uintptr_t> ids_;
  Connection last_;
};

class WebsocketTest : public ::testing::Test {
 protected:
  std::string Uri(const std::string& resource) const {
    return "ws://127.0.0.1:" + std::to_string(server_.GetPort()) + resource;
  }
  // Open, close and echoing message handlers on `pattern`.
  void AddEcho(const std::string& pattern) {
    server_.AddWebsocketOpenHandler(
        pattern, [this](const Connection& c) { seen_.Add("open " + c->Header("x-token"), c); });
    server_.AddWebsocketCloseHandler(pattern,
                                     [this](const Connection& c) { seen_.Add("close", c); });
    server_.AddWebsocketMessageHandler(
        pattern, [this](const Connection& c, const std::string& payload, bool binary) {
          if (payload == "throw") throw std::runtime_error("handler failed");
          seen_.Add(binary ? "binary" : "text", c);
          binary ? c->SendBinary(payload) : c->SendText(payload);
        });
  }

  Seen seen_;  // outlives the server, whose handlers write to it
  HttpServer server_;
};

TEST_F(WebsocketTest, EchoesTextAndBinaryAndSeesOneConnectionThroughEveryEvent) {
  AddEcho("/chat");
  server_.Start(2);
  {
    WebsocketClient client;
    ASSERT_TRUE(client.Connect(Uri("/chat"), {{"X-Token", "t1"}}));
    ASSERT_TRUE(client.Send("hello"));
    const std::string bytes("\x00\x01\xff", 3);
    ASSERT_TRUE(client.Send(bytes, true));
    ASSERT_TRUE(client.Send("throw"));  // the handler's error leaves the connection open
    ASSERT_TRUE(client.Send("again"));
    auto text = client.Next();
    EXPECT_EQ(text.payload, "hello");
    EXPECT_FALSE(text.binary);
    auto binary = client.Next();
    EXPECT_EQ(binary.payload, bytes);
    EXPECT_TRUE(binary.binary);
    EXPECT_EQ(client.Next().payload, "again");
    client.Close();
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_EQ(seen_.Events(5),
            (std::vector<std::string>{"open t1", "text", "binary", "text", "close"}));
  EXPECT_EQ(seen_.DistinctConnections(), 1u);
}

TEST_F(WebsocketTest, UpgradeIsRefusedForResourcesNoWebsocketTreeKnows) {
  AddEcho("/chat");
  server_.AddHttpHandler("/page", [](const HttpRequest&, HttpResponse&) {});
  server_.Start(1);
  for (const char* refused : {"/other", "/chat?room=1", "/page"}) {
    WebsocketClient client;
    EXPECT_FALSE(client.Connect(Uri(refused))) << refused;
    EXPECT_EQ(client.RefusalStatus(), 400) << refused;
  }
  WebsocketClient client;
  EXPECT_TRUE(client.Connect(Uri("/chat")));
}

TEST_F(WebsocketTest, AValidateHandlerDecidesOnTheUpgradeRequest) {
  server_.AddWebsocketValidateHandler("/guarded/*", [](const Connection& c) {
    if (c->Header("X-Token") == "fail") throw std::runtime_error("validator failed");
    return c->Header("X-Token") == "secret";
  });
  server_.Start(1);
  struct Case {
    std::string resource, token;
    bool accepted;
  };
  const Case cases[] = {
      {"/guarded/room?x=1", "secret", true},
      {"/guarded/room", "wrong", false},
      {"/guarded", "", false},
      {"/guarded/room", "fail", false},
  };
  for (const auto& c : cases) {
    WebsocketClient client;
    EXPECT_EQ(client.Connect(Uri(c.resource), {{"X-Token", c.token}}), c.accepted)
        << c.resource << " " << c.token;
  }
}

TEST_F(WebsocketTest, AMessageWithoutAHandlerClosesTheConnection) {
  server_.AddWebsocketOpenHandler("/listen-only",
                                  [this](const Connection& c) { seen_.Add("open", c); });
  server_.Start(1);
  WebsocketClient client;
  ASSERT_TRUE(client.Connect(Uri("/listen-only")));
  ASSERT_TRUE(client.Send("anyone?"));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.CloseCode(), 1005);  // a close frame without a status code
}

TEST_F(WebsocketTest, TheApplicationSendsAndClosesFromItsOwnThread) {
  AddEcho("/push");
  server_.Start(1);
  WebsocketClient client;
  ASSERT_TRUE(client.Connect(Uri("/push")));
  ASSERT_EQ(seen_.Events(1).size(), 1u);
  Connection connection = seen_.Last();
  std::thread application([connection] {
    EXPECT_TRUE(connection->SendText("news"));
    EXPECT_TRUE(connection->SendBinary("data"));
    connection->Close(1001, "going away");
  });
  application.join();
  EXPECT_EQ(client.Next().payload, "news");
  EXPECT_EQ(client.Next().payload, "data");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(client.CloseCode(), 1001);
  EXPECT_EQ(client.CloseReason(), "going away");
  EXPECT_TRUE(Testing::Eventually([&] { return !connection->SendText("late"); }));
}

TEST(SecureWebsocketTest, EchoesOverTls) {
  Testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key));
  HttpServer server;
  server.SetCertificate(cert, key);
  server.AddWebsocketMessageHandler(
      "/echo", [](const Connection& c, const std::string& payload, bool) { c->SendText(payload); });
  server.Start(1);
  ASSERT_TRUE(server.IsSecure());
  Testing::BasicWebsocketClient<websocketpp::config::asio_tls_client> client;
  ASSERT_TRUE(client.Connect("wss://127.0.0.1:" + std::to_string(server.GetPort()) + "/echo"));
  ASSERT_TRUE(client.Send("over tls"));
  EXPECT_EQ(client.Next().payload, "over tls");
}

}  // namespace
}  // namespace Tessel::Http
