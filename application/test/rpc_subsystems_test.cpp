// The TCP client, RPC client and RPC server subsystems: in process for their
// configuration and lookups, and across real processes for discovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "own_nodes.h"
#include "tessel/application/application.h"
#include "tessel/application/sub_system/rpc_client_system.h"
#include "tessel/application/sub_system/rpc_server_system.h"
#include "tessel/application/sub_system/tcp_client_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"
#include "test_app_node.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Testing::MessageOf;
using Testing::Node;

// Every test gets a registry of its own where there is a stand-in, and node
// names of its own everywhere.
class RegistryTest : public ::testing::Test {
 protected:
  // The environment is set before a test creates subsystems or child processes, so both work on
  // this test's own registry directory.
  void SetUp() override {
    Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", registry_.path().string());
  }
  Testing::TempDir registry_;
  Testing::OwnNodes ownNode_;
};

class EndpointSubsystemTest : public RegistryTest {
 protected:
  Application app_;
};

TEST_F(EndpointSubsystemTest, InstancesAreFoundByNameWithTheFirstForAnEmptyName) {
  // The middle part of a key is the instance name, so these lines make the clients "b" and "a".
  // "b" is configured first on purpose: the empty name must still give "a", the first by name.
  app_.Config().SetString("rpcclient.b.port", "2");
  app_.Config().SetString("rpcclient.a.port", "1");
  app_.Config().SetString("tcpclient.t.host", "127.0.0.1");
  RpcClientSystem rpc;
  TcpClientSystem tcp;
  rpc.Initialize(app_);
  tcp.Initialize(app_);
  // Addresses are compared to show that both lookups return the same object, not two alike.
  EXPECT_EQ(&rpc.GetRpcClient(""), &rpc.GetRpcClient("a"));
  EXPECT_NE(&rpc.GetRpcClient("a"), &rpc.GetRpcClient("b"));
  EXPECT_EQ(&tcp.GetTcpClient(""), &tcp.GetTcpClient("t"));
  EXPECT_EQ(MessageOf<NotFoundException>([&] { rpc.GetRpcClient("x"); }),
            "RpcClient [x] not found");
  EXPECT_EQ(MessageOf<NotFoundException>([&] { rpc.GetRpcClientSubscribe("x"); }),
            "RpcClientSubscribe [x] not found");
  RpcServerSystem server;
  server.Initialize(app_);
  // With no server configured there is no first instance, so even the empty name throws, and the
  // message shows it as empty brackets.
  EXPECT_EQ(MessageOf<NotFoundException>([&] { server.GetRpcServer(""); }),
            "RpcServer [] not found");
  EXPECT_EQ(MessageOf<NotFoundException>([&] { server.GetRpcServerSubscribe("s"); }),
            "RpcServerSubscribe [s] not found");
  // This subsystem was never initialized; a lookup still ends in the same exception.
  TcpClientSystem none;
  EXPECT_EQ(MessageOf<NotFoundException>([&] { none.GetTcpClient(""); }), "TcpClient [] not found");
}

TEST_F(EndpointSubsystemTest, AServerOnPortZeroAnnouncesThePortItBound) {
  const std::string here = ownNode_("here");
  app_.Config().SetString("rpcserver.s.node", here);
  app_.Config().SetString("rpcserver.s.port", "0");
  app_.Config().SetString("rpcserver.bad.port", "70000");
  RpcServerSystem servers;
  servers.Initialize(app_);
  servers.Start();
  // The configured port is 0, so GetPort can give the real number only once Start has bound the
  // socket. The registry entry must carry that number, since clients that go by the node name have
  // no other way to learn it.
  const uint16_t port = servers.GetRpcServer("s").GetPort();
  ASSERT_NE(port, 0);
  RegistryKey node = Testing::OwnNodes::Announced(here);
  EXPECT_EQ(node.GetInt("port"), port);
  EXPECT_EQ(node.GetString("protocol"), "TESSEL_RPC");
  // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464. Expecting 0 shows that the value is
  // refused and not wrapped. The bad entry also does not keep "s" from starting.
  EXPECT_EQ(servers.GetRpcServer("bad").GetPort(), 0) << "a port beyond 65535 is not used";
  servers.Stop();
  servers.Uninitialize();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty part would match at each position and at the end, giving 3 for "ab".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The port in the first match of `pattern` (one group) in `text`, or 0.
int PortIn(const std::string& text, const std::string& pattern) {
  // The result 0 can stand for no match because no server reports port 0 once it is bound. The
  // group must hold digits, or stoi throws.
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? std::stoi(match[1]) : 0;
}

constexpr std::chrono::seconds kDiscovery{60};  // polls every 5 s; a loaded machine is slow

// Two child processes meet only through the registry: the server announces its node there and the
// client's discovery looks it up. What they did is read from the notes they append to their output
// files and from their logs.
TEST_F(RegistryTest, AClientFindsItsServerByNodeAndFollowsItsRestart) {
  const std::string n = ownNode_("n");
  Node server("[rpcserver.s]\nnode=" + n + "\nport=0\n", "rpcserve");
  // The port is ignored when a node is named.
  Node client("[rpcclient.c]\nnode=" + n + "\nport=9\n", "rpcclient");
  server.Start();
  // The server notes "serving" after it has registered "echo", so the client is not started before
  // there is a handler to answer it.
  ASSERT_TRUE(Testing::Eventually([&] { return Count(server.Out(), "serving ") == 1; }));
  client.Start();
  // Both signs are needed: the echo proves a call and its answer, the tick proves that the
  // subscription works.
  ASSERT_TRUE(Testing::Eventually(
      [&] {
        return client.Out().find("echo hello\n") != std::string::npos &&
               Count(client.Out(), "tick ") > 0;
      },
      kDiscovery))
      << client.Out() << client.Log();

  // The node name goes into the pattern unescaped, so it must not contain characters that mean
  // something else in a regular expression.
  const int port = PortIn(server.Log(), R"(Start RpcServer \[s\] node:)" + n +
                                            R"( address=127\.0\.0\.1:(\d+) thread:1 Success)");
  ASSERT_NE(port, 0) << server.Log();
  std::string log = client.Log();
  EXPECT_THAT(log, HasSubstr("Initialize RpcClient [c] node:" + n + " host:127.0.0.1 port:9"));
  EXPECT_THAT(log, HasSubstr("Start RpcClient [c] AutoDiscover node:" + n));
  EXPECT_THAT(log, HasSubstr("Rpc Discover node:" + n + " port:" + std::to_string(port)));
  EXPECT_THAT(log,
              HasSubstr("RpcClient [c]  Connect 127.0.0.1:" + std::to_string(port) + " Success"));

  // A new server process on another port: the client reconnects and gets
  // publications again without subscribing anew.
  server.Stop();
  server.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return Count(server.Out(), "serving ") == 2; }));
  const std::string out = server.Out();
  // Takes the process id from the last note by skipping the 8 characters of "serving " and
  // dropping the final newline. For "serving 7\nserving 123\n" the size is 22 and the last match
  // is at 10, so 22 - 10 - 9 = 3 characters from 18 give "123". This holds only while "serving" is
  // the last thing the server notes.
  const std::string pid =
      out.substr(out.rfind("serving ") + 8, out.size() - out.rfind("serving ") - 9);
  // Ticks begin with the id of the process that sent them, so this can only match one from the new
  // server. The client subscribes once, before its first call, and its calling thread ends after
  // the first echo; the ticks must therefore come through the old subscription.
  ASSERT_TRUE(
      Testing::Eventually([&] { return Count(client.Out(), "tick " + pid + ":") > 0; }, kDiscovery))
      << client.Out() << client.Log();
  const int second = PortIn(server.Log(), R"(Start RpcServer \[s\] node:)" + n +
                                              R"( address=127\.0\.0\.1:(\d+) thread:1 Success)");
  EXPECT_THAT(client.Log(),
              HasSubstr("Rpc Discover node:" + n + " port:" + std::to_string(second)));
  client.Stop();
  server.Stop();
  EXPECT_EQ(client.Result().exitCode, 0);
  EXPECT_EQ(server.Result().exitCode, 0);
}

TEST_F(RegistryTest, ANodeOfAnotherProtocolIsIgnoredWithAWarning) {
  auto self = Process::Current();
  const std::string node = ownNode_("web");
  RegistryKey web(RegistryRoot::LocalMachine, "Software\\Tessel\\Rpc\\" + node, false, false,
                  false);
  // The entry names this test's own process, which is running, so a refusal can be put down to the
  // protocol and not to a dead owner.
  web.SetInt("pid", static_cast<uint32_t>(self->Id()));
  web.SetInt("port", 80);
  web.SetString("exe", self->Name());
  web.SetString("protocol", "HTTP");
  Node client("[rpcclient.c]\nnode=" + node + "\n", "wait");
  client.Start();
  // Waiting for Main would not be enough if discovery were slower, so the warning is looked for
  // only after the client has stopped.
  ASSERT_TRUE(Testing::Eventually([&] { return client.Waiting(); }));
  client.Stop();
  EXPECT_THAT(client.Log(), HasSubstr("Discover non-Rpc node : " + node));
  EXPECT_THAT(client.Log(), ::testing::Not(HasSubstr("Connect 127.0.0.1:80")));
}

TEST_F(RegistryTest, WithoutSectionsNothingConnectsYetDiscoveryPolls) {
  // Listed by name, ".exe" and all on Windows; not by an earlier run.
  try {
    RegistryKey(RegistryRoot::LocalMachine, "Software\\Tessel\\Rpc\\", false)
        .DeleteValue(TEST_APP_NAME);
  } catch (const FrameworkException&) {
    // not listed
  }
  Node idle("", "wait");
  idle.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return idle.Waiting(); }));
  const std::string log = idle.Log();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Initialize RpcClient")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Initialize RpcServer")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Initialize TcpClient")));
  // The program is listed for operators, by the discovery that every
  // application starts.
  RegistryKey programs(RegistryRoot::LocalMachine, "Software\\Tessel\\Rpc\\", true);
  // The value was deleted before the child started, so finding it now means that this run wrote
  // it.
  EXPECT_TRUE(programs.Exists(TEST_APP_NAME));
  idle.Stop();
}

}  // namespace
}  // namespace Tessel
