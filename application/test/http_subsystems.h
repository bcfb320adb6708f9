// The HTTP server subsystems in process, for tests with real clients:
// an application's configuration, its announced nodes and a web-framework
// server with one route.
//
// Threading: the fixtures are the test thread's; the servers answer on
// their own threads.
#pragma once

// Before <httplib.h>, whose <windows.h> makes HKEY_LOCAL_MACHINE and its kin
// macros on Windows (here the roots are RegistryRoot::*).
// clang-format off
#include "tessel/foundation/system/registry_key.h"
// clang-format on

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "own_nodes.h"
#include "tessel/application/application.h"
#include "tessel/application/sub_system/crow_http_server_system.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {

class HttpSubsystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", registry_.path().string());
  }
  std::string OwnNode(const std::string& name) { return ownNodes_(name); }
  static RegistryKey Announced(const std::string& node) {
    return Testing::OwnNodes::Announced(node);
  }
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
  Testing::OwnNodes ownNodes_;
};

// The web-framework server with one route, "/who", for the tests of what
// the subsystem wires up.
class CrowServerTest : public HttpSubsystemTest {
 protected:
  void Start() {
    Set("crow_httpserver.one.node", OwnNode("crow-one"));
    servers_.Initialize(app_);
    servers_.GetInstance("one")->Get("/who", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("one", "text/plain");
    });
    servers_.Start();
    port_ = static_cast<uint16_t>(Announced(OwnNode("crow-one")).GetInt("port"));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { servers_.Stop(); }

  CrowHttpServerSystem servers_;
  uint16_t port_ = 0;
};

}  // namespace Tessel
