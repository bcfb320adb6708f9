// The HTTP server subsystems driven in process, with real clients.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/crow_http_server_system.h"
#include "tessel/application/sub_system/http_server_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/http/http_server.h"
#include "tessel/http/limits.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/raw_client.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"
#include "tessel/testing/tls.h"

namespace Tessel {
namespace {

using Testing::MessageOf;

class HttpSubsystemTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TESSEL_REGISTRY_ROOT", registry_.path().c_str(), 1); }
  void Set(const std::string& key, const std::string& value) {
    app_.Config().SetString(key, value);
  }
  // The body of GET `path`, or the status when it is not 200.
  static std::string Get(uint16_t port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto result = client.Get(path.c_str());
    if (!result) return "no answer";
    return result->status == 200 ? result->body : std::to_string(result->status);
  }

  Testing::TempDir registry_;
  Testing::TempDir files_;
  Application app_;
};

TEST_F(HttpSubsystemTest, ServersStartInNameOrderAndAreAnnounced) {
  Set("httpserver.b.port", "0");
  Set("httpserver.a.node", "web-a");
  Set("httpserver.a.thread", "0");  // one worker
  HttpServerSystem servers;
  EXPECT_EQ(MessageOf<NotFoundException>([&] { servers.GetInstance(""); }),
            "HttpServer [] not found");
  servers.Initialize(app_);
  EXPECT_EQ(servers.GetInstance(""), servers.GetInstance("a"));
  EXPECT_EQ(MessageOf<NotFoundException>([&] { servers.GetInstance("x"); }),
            "HttpServer [x] not found");
  // Handlers come between Initialize and Start.
  for (const char* name : {"a", "b"}) {
    servers.GetInstance(name)->AddHttpHandler(
        Http::HttpMethod::Get, "/who",
        [name](const Http::HttpRequest&, Http::HttpResponse& response) { response.SetBody(name); });
  }
  servers.Start();
  const uint16_t a = servers.GetInstance("a")->GetPort();
  const uint16_t b = servers.GetInstance("b")->GetPort();
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(Get(a, "/who"), "a");
  EXPECT_EQ(Get(b, "/who"), "b");
  EXPECT_EQ(Get(a, "/nothing"), "404");
  RegistryKey node(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\web-a", true);
  EXPECT_EQ(node.GetInt("port"), a);
  EXPECT_EQ(node.GetString("protocol"), "HTTP");
  servers.Stop();
  EXPECT_EQ(Get(a, "/who"), "no answer");
  servers.Uninitialize();
}

TEST_F(HttpSubsystemTest, TlsNeedsBothFiles) {
  const std::string cert = files_.File("cert.pem"), key = files_.File("key.pem");
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key));
  Set("httpserver.secure.certificate", cert);
  Set("httpserver.secure.privatekey", key);
  Set("httpserver.secure.node", "secure-web");
  Set("httpserver.plain.certificate", cert);  // no key: stays plain
  HttpServerSystem servers;
  servers.Initialize(app_);
  servers.Start();
  EXPECT_TRUE(servers.GetInstance("secure")->IsSecure());
  EXPECT_FALSE(servers.GetInstance("plain")->IsSecure());
  EXPECT_TRUE(
      Testing::TlsHandshakeSucceeds(servers.GetInstance("secure")->GetPort(), TLS1_2_VERSION));
  EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\secure-web", true)
                .GetString("protocol"),
            "HTTPS");
  servers.Stop();
}

TEST_F(HttpSubsystemTest, WebFrameworkServersServeRoutesAddedBeforeStart) {
  Set("crow_httpserver.b.port", "0");
  Set("crow_httpserver.a.node", "crow-a");
  CrowHttpServerSystem servers;
  EXPECT_EQ(MessageOf<NotFoundException>([&] { servers.GetInstance("a"); }),
            "CrowHttpServer [a] not found");
  servers.Initialize(app_);
  EXPECT_EQ(servers.GetInstance(""), servers.GetInstance("a"));
  servers.GetInstance("a")->Get("/who", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("a", "text/plain");
  });
  servers.Start();
  const int port = static_cast<int>(
      RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\crow-a", true).GetInt("port"));
  ASSERT_NE(port, 0);
  EXPECT_EQ(Get(static_cast<uint16_t>(port), "/who"), "a");
  EXPECT_EQ(Get(static_cast<uint16_t>(port), "/nothing"), "404");
  servers.Stop();
  EXPECT_EQ(Get(static_cast<uint16_t>(port), "/who"), "no answer");
  EXPECT_EQ(Testing::ThreadsNamed("CrowHttpServerS"), 0);
  servers.Uninitialize();
}

// A raw connection that sent one keep-alive request, read its answer, and
// now idles.
int IdleKeptAliveConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buffer[1024];
  EXPECT_GT(recv(fd, buffer, sizeof buffer, 0), 0);
  return fd;
}

TEST_F(HttpSubsystemTest, AnIdleKeptAliveClientHoldsUpNobody) {
  Set("crow_httpserver.one.thread", "1");
  Set("crow_httpserver.one.node", "crow-one");
  CrowHttpServerSystem servers;
  servers.Initialize(app_);
  servers.GetInstance("one")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("one", "text/plain");
  });
  servers.Start();
  const auto port = static_cast<uint16_t>(
      RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\crow-one", true).GetInt("port"));
  // One worker is configured; a browser-like client keeps its connection
  // open after its request, and another connects and says nothing.
  const int idle = IdleKeptAliveConnection(port);
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(port, "/who"), "one");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  close(idle);
  close(silent);
  servers.Stop();
}

TEST_F(HttpSubsystemTest, AWebFrameworkServerThatCannotStartIsSkipped) {
  // The port is taken by a framework server of the other kind.
  HttpServerSystem taken;
  Set("httpserver.t.port", "0");
  taken.Initialize(app_);
  taken.Start();
  const uint16_t busy = taken.GetInstance("t")->GetPort();
  Set("crow_httpserver.a.port", std::to_string(busy));
  // And one held by a server of the same library, which would share it.
  httplib::Server holder;
  const int held = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(held, 0);
  Set("crow_httpserver.a2.port", std::to_string(held));
  Set("crow_httpserver.b.certificate", files_.File("missing.pem"));
  Set("crow_httpserver.b.privatekey", files_.File("missing.key"));
  Set("crow_httpserver.c.node", "crow-c");
  CrowHttpServerSystem servers;
  servers.Initialize(app_);
  servers.GetInstance("c")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("c", "text/plain");
  });
  servers.Start();  // returns, with a, a2 and b skipped
  for (const char* skipped : {"a", "a2", "b"}) {
    EXPECT_FALSE(servers.GetInstance(skipped)->is_running()) << skipped;
  }
  const auto port = static_cast<uint16_t>(
      RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\crow-c", true).GetInt("port"));
  EXPECT_EQ(Get(port, "/who"), "c");
  servers.Stop();
  taken.Stop();
}

TEST_F(HttpSubsystemTest, FrameworkServersSkipABadPortAndClampTheirThreads) {
  Set("httpserver.bad.port", "70000");
  Set("httpserver.many.thread", "4294967295");
  HttpServerSystem servers;
  servers.Initialize(app_);
  servers.Start();  // the bad one is logged and skipped, like an RPC server's
  EXPECT_EQ(servers.GetInstance("bad")->GetPort(), 0);
  EXPECT_NE(servers.GetInstance("many")->GetPort(), 0);
  EXPECT_TRUE(Testing::Eventually([] { return Testing::ThreadsNamed("HttpServer") == 64; }))
      << Testing::ThreadsNamed("HttpServer");
  servers.Stop();
}

// The web-framework server with one route, "/who", for the tests below.
class CrowServerTest : public HttpSubsystemTest {
 protected:
  void Start(const std::string& certificate = "", const std::string& key = "") {
    if (!certificate.empty()) {
      Set("crow_httpserver.one.certificate", certificate);
      Set("crow_httpserver.one.privatekey", key);
    }
    Set("crow_httpserver.one.node", "crow-one");
    servers_.Initialize(app_);
    servers_.GetInstance("one")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("one", "text/plain");
    });
    servers_.GetInstance("one")->Post("/who",
                                      [this](const httplib::Request& q, httplib::Response& r) {
                                        posted_ += q.body.size();
                                        r.set_content("one", "text/plain");
                                      });
    servers_.Start();
    port_ = static_cast<uint16_t>(
        RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\crow-one", true).GetInt("port"));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { servers_.Stop(); }

  CrowHttpServerSystem servers_;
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
           std::string(Http::kMaxRequestHeaderBytes, 'x') + "\r\n\r\n",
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
  EXPECT_EQ(Get(port_, "/who"), "one");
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
  EXPECT_EQ(Get(port_, "/who"), "one");
}

TEST_F(CrowServerTest, StopEndsEveryConnectionAtOnce) {
  Start();
  const int before = Testing::OpenDescriptors();
  const int idle = IdleKeptAliveConnection(port_);
  // A client that trickles its headers, a byte every 100 ms, until the
  // server ends its connection (or for 10 s at most).
  Testing::RawClient trickler(port_);
  ASSERT_TRUE(trickler.Send("GET /who HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  std::thread trickle([&] {
    for (int i = 0; i < 100 && trickler.Send("x"); ++i) {
      trickler.ReadUntilClosed(std::chrono::milliseconds(100));
      if (trickler.ClosedByPeer()) break;
    }
  });
  // Both connections accepted: a client's end and the server's each.
  ASSERT_TRUE(Testing::Eventually([&] { return Testing::OpenDescriptors() >= before + 4; }));
  const auto start = std::chrono::steady_clock::now();
  servers_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  trickle.join();
  EXPECT_TRUE(trickler.ClosedByPeer());
  close(idle);
}

TEST_F(CrowServerTest, ListensWithTheSystemsLargestBacklog) {
  Start();
  FILE* ss = popen(("ss -Hltn 'sport = :" + std::to_string(port_) + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(ss, nullptr);
  char line[512] = {};
  const bool listed = fgets(line, sizeof line, ss) != nullptr;
  pclose(ss);
  if (!listed) GTEST_SKIP() << "ss from iproute2 is needed to read a backlog";
  std::istringstream fields(line);
  std::string state;
  int queued = 0, backlog = 0;
  fields >> state >> queued >> backlog;
  EXPECT_EQ(backlog, std::stoi(Testing::ReadFile("/proc/sys/net/core/somaxconn")));
}

TEST_F(CrowServerTest, TlsOffersOnlyForwardSecretAeadSuites) {
  const std::string cert = files_.File("rsa.pem"), key = files_.File("rsa.key");
  ASSERT_TRUE(Testing::WriteSelfSignedCertificate(cert, key, true));
  Start(cert, key);
  EXPECT_EQ(Testing::TlsSuiteMistakes(port_), "");
}

}  // namespace
}  // namespace Tessel
