// The web-framework server's connection engine over real loopback
// connections: pipelined requests, the limits a request must keep, and the
// TLS suites it offers. What its owner wires up (workers, stopping, the
// backlog) is tested with the subsystem that owns it.
#include "tessel/http/crow_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "tessel/http/limits.h"
#include "tessel/testing/raw_client.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"
#include "tessel/testing/tls.h"

namespace Tessel::Http {
namespace {

// A server with one route, "/who", for GET and POST, on one worker.
class CrowServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& certificate = "", const std::string& key = "") {
    made_ = MakeCrowServer(1, certificate, key);
    ASSERT_TRUE(made_.server->is_valid());
    made_.server->Get("/who", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("one", "text/plain");
    });
    made_.server->Post("/who", [this](const httplib::Request& q, httplib::Response& r) {
      posted_ += q.body.size();
      r.set_content("one", "text/plain");
    });
    const int port = made_.server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    port_ = static_cast<uint16_t>(port);
    made_.connections->WidenBacklog();
    serving_ = std::thread([server = made_.server] { server->listen_after_bind(); });
    // A stop before the server runs would be lost.
    ASSERT_TRUE(Testing::Eventually([&] { return made_.server->is_running(); }));
  }
  void TearDown() override {
    if (!serving_.joinable()) return;
    made_.connections->CloseAll();
    made_.server->stop();
    serving_.join();
  }
  // The body of GET `path`, or the status when it is not 200.
  std::string Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port_);
    auto result = client.Get(path.c_str());
    if (!result) return "no answer";
    return result->status == 200 ? result->body : std::to_string(result->status);
  }

  CrowServer made_;
  std::thread serving_;
  uint16_t port_ = 0;
  std::atomic<size_t> posted_{0};
};

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(CrowServerTest, PipelinedRequestsAreAllAnswered) {
  Start();
  Testing::RawClient client(port_);
  ASSERT_TRUE(
      client.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /who HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answers = client.ReadUntilClosed();
  EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK\r\n"), 3u) << answers;
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(CrowServerTest, BodiesPastTheLimitAreRefusedUnreadAndEndTheirConnection) {
  Start();
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"POST /who HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\nsome", "413"},
      {"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 32000001\r\n\r\nsome", "413"},
      {"POST /who HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nsome",
       "400"},
      {"POST /who HTTP/1.1\r\nHost: x\r\n" + std::string(200, 'X') + ": " +
           std::string(kMaxRequestHeaderBytes, 'x') + "\r\n\r\n",
       "400"},
  };
  for (const Case& c : cases) {
    Testing::RawClient client(port_);
    client.Send(c.request);  // may be cut short by the answer
    const std::string answer = client.ReadUntilClosed();
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request.substr(0, 80);
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // A chunked body is cut off at the limit.
  Testing::RawClient chunked(port_);
  ASSERT_TRUE(
      chunked.Send("POST /who HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "4000000\r\n"));
  const std::string megabyte(1 << 20, 'x');
  for (int i = 0; i < 64 && chunked.Send(megabyte); ++i) {
  }
  EXPECT_EQ(chunked.ReadUntilClosed().substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(posted_, 0u);
  EXPECT_EQ(Get("/who"), "one");
}

TEST_F(CrowServerTest, AClientThatTricklesItsHeadersIsDropped) {
  Start();
  Testing::RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /who HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  // A byte every half second keeps any per-read time-out from running out.
  for (int i = 0; i < 60 && client.Send("x"); ++i) {
    client.ReadUntilClosed(std::chrono::milliseconds(500));
    if (client.ClosedByPeer()) break;
  }
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(Get("/who"), "one");
}

TEST_F(CrowServerTest, TlsOffersOnlyForwardSecretAeadSuites) {
  Testing::TempDir files;
  const std::string cert = files.File("rsa.pem"), key = files.File("rsa.key");
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key, true));
  Start(cert, key);
  EXPECT_EQ(Testing::TlsSuiteMistakes(port_), "");
}

}  // namespace
}  // namespace Tessel::Http
