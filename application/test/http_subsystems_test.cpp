// The HTTP server subsystems driven in process, with real clients.
// First: it includes the registry's header before <httplib.h>.
#include "http_subsystems.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/crow_http_server_system.h"
#include "tessel/application/sub_system/http_server_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/http/http_server.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/raw_client.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"
#include "tessel/testing/tls.h"

namespace Tessel {
namespace {

using Testing::MessageOf;

TEST_F(HttpSubsystemTest, ServersStartInNameOrderAndAreAnnounced) {
  Set("httpserver.b.port", "0");
  Set("httpserver.a.node", OwnNode("web-a"));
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
  RegistryKey node = Announced(OwnNode("web-a"));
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
  Set("httpserver.secure.node", OwnNode("secure-web"));
  Set("httpserver.plain.certificate", cert);  // no key: stays plain
  HttpServerSystem servers;
  servers.Initialize(app_);
  servers.Start();
  EXPECT_TRUE(servers.GetInstance("secure")->IsSecure());
  EXPECT_FALSE(servers.GetInstance("plain")->IsSecure());
  EXPECT_TRUE(
      Testing::TlsHandshakeSucceeds(servers.GetInstance("secure")->GetPort(), TLS1_2_VERSION));
  EXPECT_EQ(Announced(OwnNode("secure-web")).GetString("protocol"), "HTTPS");
  servers.Stop();
}

TEST_F(HttpSubsystemTest, WebFrameworkServersServeRoutesAddedBeforeStart) {
  Set("crow_httpserver.b.port", "0");
  Set("crow_httpserver.a.node", OwnNode("crow-a"));
  CrowHttpServerSystem servers;
  EXPECT_EQ(MessageOf<NotFoundException>([&] { servers.GetInstance("a"); }),
            "CrowHttpServer [a] not found");
  servers.Initialize(app_);
  EXPECT_EQ(servers.GetInstance(""), servers.GetInstance("a"));
  servers.GetInstance("a")->Get("/who", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("a", "text/plain");
  });
  servers.Start();
  const int port = static_cast<int>(Announced(OwnNode("crow-a")).GetInt("port"));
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
std::unique_ptr<Testing::RawClient> IdleKeptAliveConnection(uint16_t port) {
  auto client = std::make_unique<Testing::RawClient>(port);
  EXPECT_TRUE(client->Send("GET /who HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_FALSE(client->Read(1024, Testing::kBound, true).empty());
  return client;
}

TEST_F(HttpSubsystemTest, AnIdleKeptAliveClientHoldsUpNobody) {
  Set("crow_httpserver.one.thread", "1");
  Set("crow_httpserver.one.node", OwnNode("crow-one"));
  CrowHttpServerSystem servers;
  servers.Initialize(app_);
  servers.GetInstance("one")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("one", "text/plain");
  });
  servers.Start();
  const auto port = static_cast<uint16_t>(Announced(OwnNode("crow-one")).GetInt("port"));
  // One worker is configured; a browser-like client keeps its connection
  // open after its request, and another connects and says nothing.
  const auto idle = IdleKeptAliveConnection(port);
  Testing::RawClient silent(port);
  ASSERT_TRUE(silent.Connected());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(port, "/who"), "one");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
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
  Set("crow_httpserver.c.node", OwnNode("crow-c"));
  CrowHttpServerSystem servers;
  servers.Initialize(app_);
  servers.GetInstance("c")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("c", "text/plain");
  });
  servers.Start();  // returns, with a, a2 and b skipped
  for (const char* skipped : {"a", "a2", "b"}) {
    EXPECT_FALSE(servers.GetInstance(skipped)->is_running()) << skipped;
  }
  const auto port = static_cast<uint16_t>(Announced(OwnNode("crow-c")).GetInt("port"));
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

TEST_F(CrowServerTest, StopEndsEveryConnectionAtOnce) {
  Start();
  const int before = Testing::OpenDescriptors();
  const auto idle = IdleKeptAliveConnection(port_);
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
  // Well inside the five seconds a kept-alive connection alone used to cost,
  // with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  trickle.join();
  EXPECT_TRUE(trickler.ClosedByPeer());
}

}  // namespace
}  // namespace Tessel
