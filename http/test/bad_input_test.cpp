// Clients that send what no well-behaved client sends, or vanish halfway:
// each is answered or dropped, the server goes on serving, and every
// connection it held is released.
#include <gtest/gtest.h>

#include <string>

#include "fetch.h"
#include "tessel/http/http_server.h"
#include "tessel/testing/raw_client.h"
#include "tessel/testing/threads.h"

namespace Tessel::Http {
namespace {

using Testing::Eventually;
using Testing::OpenDescriptors;
using Testing::RawClient;

// Runs a one-worker server in the test's own process, so that a descriptor leaked for a client
// shows up in the process's count, and a client that held the worker would block the next request.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddHttpHandler("/", [](const HttpRequest&, HttpResponse& r) { r.SetBody("fine"); });
    server_.AddWebsocketMessageHandler(
        "/ws", [](const std::shared_ptr<WebsocketConnection>&, const std::string&, bool) {});
    server_.AddWebsocketCloseHandler(
        "/ws", [this](const std::shared_ptr<WebsocketConnection>&) { closed_.Open(); });
    server_.Start(1);
    // Taken after Start, so that the server's own descriptors are part of the count, and before a
    // test connects its first client.
    baseline_ = OpenDescriptors();
  }
  void ExpectServingAndNothingHeld() {
    auto reply = Testing::Get("http://127.0.0.1:" + std::to_string(server_.GetPort()) + "/");
    EXPECT_EQ(reply.body, "fine");
    // Polled, because the server closes its side on its own thread, perhaps after the client has
    // seen the end.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == baseline_; }))
        << OpenDescriptors() << " descriptors open, " << baseline_ << " before";
  }
  uint16_t Port() const { return server_.GetPort(); }

  Testing::Gate closed_;  // outlives the server, whose handler opens it
  HttpServer server_;
  int baseline_ = 0;
};

TEST_F(BadInputTest, MalformedRequestsGetAnErrorAnswerAndAClosedConnection) {
  struct Case {
    std::string name, bytes, statusLine;
  };
  // One header line of 20009 bytes: 7 for the name and separator, 20000 for the value, 2 for the
  // line end. The server must answer it with 431.
  const std::string hugeHeader = "X-Big: " + std::string(20000, 'a') + "\r\n";
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"empty request line", "\r\n\r\n", "HTTP/1.1 400"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "HTTP/1.1 400"},
      {"TLS to a plain port", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 13), "HTTP/1.1 400"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\n" + hugeHeader + "\r\n", "HTTP/1.1 431"},
      {"oversized body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n",
       "HTTP/1.1 413"},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 413"},
      {"upgrade without key",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {"unknown WebSocket version",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 99\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, since the server closes it after the error answer.
    RawClient client(Port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.name;
    std::string answer = client.ReadUntilClosed();
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << c.name << ": " << answer;
    EXPECT_TRUE(client.ClosedByPeer()) << c.name;
  }
  ExpectServingAndNothingHeld();
}

TEST_F(BadInputTest, ClientsThatVanishHalfwayAreReleased) {
  {
    RawClient connectsOnly(Port());
    RawClient halfHeader(Port());
    halfHeader.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Half: ");
    RawClient halfBody(Port());
    halfBody.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
    // Six, because client and server share the process: three connections with two ends each.
    // Without the wait the clients could be gone before the server had accepted them, and the test
    // would prove nothing. Leaving the block then destroys all three.
    ASSERT_TRUE(Eventually([&] { return OpenDescriptors() >= baseline_ + 6; }))
        << OpenDescriptors() << " open, " << baseline_ << " before";
  }
  ExpectServingAndNothingHeld();
}

TEST_F(BadInputTest, AWebsocketClientThatVanishesMidMessageIsClosed) {
  {
    RawClient client(Port());
    ASSERT_TRUE(client.Send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string answer = client.ReadUntil("\r\n\r\n");
    // rfind from position 0 tests for a prefix. The upgrade must be complete before the frame goes
    // out, or there would be no WebSocket for the close handler to report.
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    // A masked text frame announcing 1000 bytes, of which 10 arrive.
    std::string frame =
        "\x81\xFE\x03\xE8" + std::string("\x01\x02\x03\x04", 4) + std::string(10, 'x');
    // 0xFE is the mask bit plus length code 126, which puts the length in the next two bytes:
    // 0x03E8 is 1000. The server is left waiting for 990 bytes.
    ASSERT_TRUE(client.Send(frame));
  }
  // No close frame was sent, so the lost connection alone must make the server call the close
  // handler.
  EXPECT_TRUE(closed_.Pass());
  ExpectServingAndNothingHeld();
}

TEST_F(BadInputTest, AClientThatSendsNothingIsDroppedInTheEnd) {
  RawClient silent(Port());
  // The engine's handshake time-out (5 s) ends the wait.
  EXPECT_TRUE(silent.PeerClosed(std::chrono::seconds(30)));
  // The client's own descriptor counts too: left open until the end of the scope, it would keep
  // the total above baseline_.
  silent.Close();
  ExpectServingAndNothingHeld();
}

}  // namespace
}  // namespace Tessel::Http
