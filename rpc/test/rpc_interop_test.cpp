/*
 * Runs a Python peer as a child process, first as client of RpcServer and then as server for
 * RpcClient, so that both ends are checked against a separate implementation. The peer's exit code
 * and its final "ok" line count as well as the local checks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/testing/child_process.h"

namespace Tessel::Rpc {
namespace {

TEST(RpcInteropTest, AnIndependentPeerCallsOurServer) {
  RpcServer server(1);
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  ASSERT_TRUE(server.Start("127.0.0.1", 0));
  auto run = Tessel::Testing::RunChild(
      "/usr/bin/env", {"python3", RPC_PEER_SCRIPT, "call", std::to_string(server.GetPort())});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "call: ok\n");
}

TEST(RpcInteropTest, OurClientCallsAnIndependentPeer) {
  FILE* peer = popen(("python3 " + std::string(RPC_PEER_SCRIPT) + " serve").c_str(), "r");
  ASSERT_TRUE(peer);
  // The peer's first line is its port; waiting for it also keeps the client from connecting too
  // early.
  char line[32] = {};
  ASSERT_TRUE(fgets(line, sizeof line, peer));
  const uint16_t port = static_cast<uint16_t>(std::stoi(line));
  {
    // The inner scope destroys the client before the peer's closing line is awaited.
    RpcClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    std::string result;
    EXPECT_EQ(client.Call("py.reverse", std::string("ab\0c", 4), result, 10), RpcStatus::Success);
    EXPECT_EQ(result, std::string("c\0ba", 4));
    EXPECT_EQ(client.Call("py.other", "x", result, 10), RpcStatus::NoHandler);
    // A failed call must clear the result left by the previous one.
    EXPECT_EQ(result, "");
  }
  ASSERT_TRUE(fgets(line, sizeof line, peer));
  EXPECT_STREQ(line, "serve: ok\n");
  EXPECT_EQ(pclose(peer), 0);
}

}  // namespace
}  // namespace Tessel::Rpc
