// What the RPC subsystems log when they cannot start, with registry stores
// that cannot be written (the stand-in's files) and POSIX error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/rpc_client_system.h"
#include "tessel/application/sub_system/rpc_server_system.h"
#include "tessel/socket/socket.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Starts RPC servers and a client that are bound to fail in different ways, and checks that the
// log gives the reason for each failure. SetUp points the registry at a temporary directory, where
// the test then blocks both stores. The configuration must be complete before Initialize, and
// stderr is captured only around the two Start calls, so the text compared is what starting wrote.
class RpcSubsystemFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", registry_.path().string());
  }
  Testing::TempDir registry_;
  Application app_;
};

TEST_F(RpcSubsystemFailureTest, FailuresSayWhy) {
  Socket::TcpServerSocket busy;
  ASSERT_TRUE(busy.Create());
  // Port 0 lets the system pick a free port. The socket stays open to the end of the test, so the
  // server configured with that port finds it taken.
  ASSERT_TRUE(busy.Bind(Socket::SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(busy.Listen(1));
  const std::string port = std::to_string(busy.Local()->Port());
  app_.Config().SetString("rpcserver.busy.port", port);
  app_.Config().SetString("rpcserver.lost.node", "lost");
  app_.Config().SetString("rpcclient.far.host", "255.255.255.255");
  app_.Config().SetString("rpcclient.far.port", "9");
  // Neither registry store can be written.
  fs::create_directory(registry_.path() / "machine.db");
  // A directory cannot be opened as a file for writing, not even by root, whom permission bits
  // would not stop.
  fs::create_directory(registry_.path() / "user.db");
  RpcServerSystem servers;
  RpcClientSystem clients;
  servers.Initialize(app_);
  clients.Initialize(app_);
  ::testing::internal::CaptureStderr();
  servers.Start();
  clients.Start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Start RpcServer [busy] node: address=127.0.0.1:" + port +
                             " thread:1Fail: Address already in use"));
  EXPECT_THAT(log, HasSubstr("Start RpcServer [lost] node:lost address=127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("RpcServer [lost] node:lost is not announced"));
  // The text is matched only up to "Fail: ", so the test does not depend on which error the system
  // gives for this address.
  EXPECT_THAT(log, HasSubstr("RpcClient [far] Connect address=255.255.255.255:9Fail: "));
  clients.Stop();
  servers.Stop();
  clients.Uninitialize();
  servers.Uninitialize();
}

}  // namespace
}  // namespace Tessel
