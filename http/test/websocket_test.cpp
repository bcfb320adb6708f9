/*
 * Drives the server's WebSocket side from real clients: upgrade and validation, echo, close codes,
 * sending from an application thread, and limits on unread output. Server handlers record events
 * in a locked log, and the test thread waits on that log before it takes a connection from it.
 * Ordinary cases use the library client, while backlog and shutdown cases use a raw socket that
 * stops reading after the upgrade. Handlers are registered before the server starts.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "tessel/http/http_server.h"
#include "tessel/http/limits.h"
#include "tessel/testing/raw_client.h"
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
    // Shared ownership keeps the connection object usable by a test even after the server has
    // dropped it.
    last_ = connection;
    changed_.notify_all();
  }
  // Waits until `count` events were seen; all of them.
  std::vector<std::string> Events(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // When the bound passes first, the shorter list is returned, so the caller's comparison fails
    // instead of hanging.
    changed_.wait_for(lock, Testing::kBound, [&] { return events_.size() >= count; });
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  size_t DistinctConnections() {
    // Ids are kept in a set, so several events on one connection count once.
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
          // Thrown before anything is recorded, so a failing message leaves no event in the log.
          if (payload == "throw") throw std::runtime_error("handler failed");
          // Recorded before the reply is sent, so a client that holds the echo knows the event is
          // already logged.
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
    // The explicit length is needed because the first byte is a NUL, which would end a C string.
    // The last byte is not valid UTF-8, so this payload can only travel as binary.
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
  // Four messages were sent but only three are logged, as the throwing one records nothing: open,
  // three messages and close make five.
  EXPECT_EQ(seen_.Events(5),
            (std::vector<std::string>{"open t1", "text", "binary", "text", "close"}));
  EXPECT_EQ(seen_.DistinctConnections(), 1u);
}

TEST_F(WebsocketTest, UpgradeIsRefusedForResourcesNoWebsocketTreeKnows) {
  AddEcho("/chat");
  server_.AddHttpHandler("/page", [](const HttpRequest&, HttpResponse&) {});
  server_.Start(1);
  // The first has no handler, the second fails because the query is part of the resource looked
  // up, and the third has only an HTTP handler.
  for (const char* refused : {"/other", "/chat?room=1", "/page"}) {
    WebsocketClient client;
    EXPECT_FALSE(client.Connect(Uri(refused))) << refused;
    EXPECT_EQ(client.RefusalStatus(), 400) << refused;
  }
  WebsocketClient client;
  // The refusals leave the server able to accept a known resource.
  EXPECT_TRUE(client.Connect(Uri("/chat")));
}

TEST_F(WebsocketTest, AValidateHandlerDecidesOnTheUpgradeRequest) {
  // No open or message handler is registered here, so the validator alone makes the resource
  // known.
  server_.AddWebsocketValidateHandler("/guarded/*", [](const Connection& c) {
    if (c->Header("X-Token") == "fail") throw std::runtime_error("validator failed");
    return c->Header("X-Token") == "secret";
  });
  server_.Start(1);
  struct Case {
    std::string resource, token;
    bool accepted;
  };
  // The wildcard covers "room?x=1" as one segment, and it also matches "/guarded" itself, so that
  // request reaches the validator too. A validator that throws refuses the upgrade just as one
  // that returns false.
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
  // The client can be connected before the server's open handler has run, so wait for the event
  // before asking for the last connection.
  ASSERT_EQ(seen_.Events(1).size(), 1u);
  Connection connection = seen_.Last();
  // The lambda holds its own reference to the connection. Messages queued before the close must
  // still arrive, so the client reads both and then sees code 1001.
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
  // The client may see the close before the server has finished its own side, so sending is
  // refused eventually rather than at once.
  EXPECT_TRUE(Testing::Eventually([&] { return !connection->SendText("late"); }));
}

// A WebSocket connection whose client never reads: the upgrade is answered,
// and nothing after it is read.
class NonReadingClient {
 public:
  NonReadingClient(uint16_t port, const std::string& resource) : raw_(port) {
    EXPECT_TRUE(raw_.Send("GET " + resource +
                          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n"));
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. Reading stops here, after the response headers.
    EXPECT_EQ(raw_.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  }
  Testing::RawClient& Raw() { return raw_; }

 private:
  Testing::RawClient raw_;
};

TEST_F(WebsocketTest, NothingIsSentOnceTheServerHasStopped) {
  AddEcho("/push");
  server_.Start(1);
  NonReadingClient client(server_.GetPort(), "/push");
  ASSERT_EQ(seen_.Events(1).size(), 1u);
  Connection connection = seen_.Last();
  EXPECT_TRUE(connection->SendText("news"));
  server_.Stop();
  // The test still holds the connection object, but it must refuse to send after the server has
  // stopped.
  EXPECT_FALSE(connection->SendText("late"));
}

TEST_F(WebsocketTest, AClientThatDoesNotReadIsClosedOnceItsBacklogIsFull) {
  AddEcho("/push");
  server_.Start(2);
  NonReadingClient client(server_.GetPort(), "/push");
  ASSERT_EQ(seen_.Events(1).size(), 1u);
  Connection connection = seen_.Last();
  // The kernel's buffers take a few megabytes, the server one backlog's
  // worth; a message refused for now may be offered again.
  const std::string megabyte(1 << 20, 'x');
  // Four backlogs' worth, counted in messages of 1 MiB: a backlog of 8 MiB, for example, would
  // give 32. It bounds the loop if the server never closes the client.
  const size_t cap = 4 * kMaxWebsocketBacklogBytes / megabyte.size();
  size_t sent = 0;
  // The open event is already logged, so a count of 2 means the close handler has run. Refused
  // messages are not counted as sent.
  while (sent < cap && seen_.Count() < 2) {
    if (connection->SendText(megabyte)) {
      ++sent;
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_LT(sent, cap);
  EXPECT_EQ(seen_.Events(2).back(), "close");
  EXPECT_FALSE(connection->SendText("late"));
}

TEST_F(WebsocketTest, PingsAreNotAnsweredPastTheBacklogOfAClientThatDoesNotRead) {
  AddEcho("/push");
  server_.Start(1);
  NonReadingClient client(server_.GetPort(), "/push");
  // Masked pings with the largest control payload, none of whose pongs is
  // read while they are sent: more than a backlog's worth, and more than the
  // kernel's buffers take.
  std::string ping("\x89\xfd\0\0\0\0", 6);
  ping.append(125, 'p');
  std::string burst;
  for (int i = 0; i < 512; ++i) burst += ping;
  for (size_t written = 0; written < kMaxWebsocketBacklogBytes + (16u << 20);
       written += burst.size()) {
    if (!client.Raw().Send(burst)) break;  // closed by the server
  }
  // Then the pongs the server had room for, and its close frame.
  size_t pongBytes = 0;
  uint16_t closeCode = 0;
  std::string received;
  size_t at = 0;
  while (closeCode == 0) {
    const size_t left = received.size() - at;
    // A frame is handled only once it is complete: two header bytes, then the payload. The low
    // seven bits hold the whole length, because pongs and close frames carry at most 125 bytes. A
    // full pong therefore needs 2 + 125 = 127 bytes, and the first test guards the read of the
    // length byte.
    if (left < 2 || left < 2 + (static_cast<uint8_t>(received[at + 1]) & 0x7fu)) {
      // Drops the frames already handled, so the buffer keeps only the unfinished one and the next
      // read continues it.
      received.erase(0, at);
      at = 0;
      // A quiet spell under a loaded machine is no end: only the bound is.
      const std::string more = client.Raw().Read(1 << 16, Testing::kBound, true);
      // Nothing more came, so the loop ends with the code still 0 and the check below relies on
      // the peer having closed.
      if (more.empty()) break;
      received += more;
      continue;
    }
    const uint8_t opcode = received[at] & 0x0f;
    const size_t length = static_cast<uint8_t>(received[at + 1]) & 0x7f;
    if (opcode == 0x0a) pongBytes += 2 + length;
    if (opcode == 0x08 && length >= 2) {
      // The code is two bytes, high byte first: 0x03 and 0xf0 give 3 * 256 + 240 = 1008. Masking
      // with 0xff undoes the sign extension of a char such as 0xf0.
      closeCode = static_cast<uint16_t>((received[at + 2] & 0xff) << 8 | (received[at + 3] & 0xff));
    }
    at += 2 + length;
  }
  // A slow machine may finish writing only after the server gave up on the
  // closing handshake and reset the connection, which drops what was unread.
  EXPECT_TRUE(closeCode == 1008 || client.Raw().ClosedByPeer()) << closeCode;
  EXPECT_LT(pongBytes, kMaxWebsocketBacklogBytes + (16u << 20));
}

TEST(SecureWebsocketTest, EchoesOverTls) {
  Testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key));
  HttpServer server;
  server.SetCertificate(cert, key);
  // A message handler alone is enough for the resource to be known and the upgrade accepted.
  server.AddWebsocketMessageHandler(
      "/echo", [](const Connection& c, const std::string& payload, bool) { c->SendText(payload); });
  server.Start(1);
  // Checked first, so a server that fell back to plain text is reported here and not as a failed
  // connection.
  ASSERT_TRUE(server.IsSecure());
  Testing::BasicWebsocketClient<websocketpp::config::asio_tls_client> client;
  ASSERT_TRUE(client.Connect("wss://127.0.0.1:" + std::to_string(server.GetPort()) + "/echo"));
  ASSERT_TRUE(client.Send("over tls"));
  EXPECT_EQ(client.Next().payload, "over tls");
}

}  // namespace
}  // namespace Tessel::Http
