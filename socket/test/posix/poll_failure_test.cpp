// A server whose wait for its connections fails (the system short of
// memory, say) must keep serving once the wait works again. This test binary
// puts its own ppoll in front of the C library's, to make it fail on demand.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>

#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/threads.h"
#include "test_framing.h"

namespace {

std::atomic<int> g_failures{0};  // waits still to fail

}  // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  static const auto next =
      reinterpret_cast<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>(
          dlsym(RTLD_NEXT, "ppoll"));
  for (int left = g_failures; left > 0;) {
    if (g_failures.compare_exchange_weak(left, left - 1)) {
      errno = ENOMEM;
      return -1;
    }
  }
  return next(fds, count, timeout, mask);
}

namespace Tessel::Socket {
namespace {

using Testing::Recorder;

TEST(PollFailureTest, AServerWhoseWaitFailedServesOnceItWorksAgain) {
  auto server = std::make_shared<TcpServer>();
  auto serverProcess = std::make_shared<Testing::TestServerProcess>();
  server->SetProcess(serverProcess);
  ASSERT_TRUE(server->Start("127.0.0.1", 0));
  // The server's thread is the one waiting: its next waits fail.
  g_failures = 5;
  ASSERT_TRUE(Tessel::Testing::Eventually([] { return g_failures == 0; }));

  auto client = std::make_shared<TcpClient>(true);
  auto clientProcess = std::make_shared<Testing::TestClientProcess>();
  client->SetProcess(clientProcess);
  ASSERT_TRUE(client->Connect("127.0.0.1", server->GetPort()));
  ASSERT_TRUE(Testing::SendMessage(client->CreateWriteTransport(), "still there?"));
  // The server echoes what it reads.
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  client->Disconnect();
  server->Stop();
}

}  // namespace
}  // namespace Tessel::Socket
