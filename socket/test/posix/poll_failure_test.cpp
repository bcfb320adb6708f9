// A server whose wait for its connections fails (the system short of
// memory, say) must keep serving once the wait works again. This test binary
// puts its own ppoll in front of the C library's, to make it fail on demand.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/threads.h"
#include "test_framing.h"

namespace {

std::atomic<int> g_failures{0};  // waits still to fail
// Waits that report no error or hang-up, as WSAPoll before Windows 10 2004
// does for a connect that failed: they wait out their time instead.
std::atomic<bool> g_silentFailures{false};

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
  for (;;) {
    int ready = next(fds, count, timeout, mask);
    if (ready <= 0 || !g_silentFailures) return ready;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        fds[i].revents = 0;
        --ready;
      }
    }
    if (ready > 0) return ready;
    // Nothing left to report: the rest of the wait passes in silence.
    if (timeout) {
      nanosleep(timeout, nullptr);
      return 0;
    }
    const timespec slice{0, 10000000};
    nanosleep(&slice, nullptr);
  }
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

// Nothing listens on the port: the connect fails, and a client whose waits
// never say so still learns it from its socket.
TEST(PollFailureTest, AConnectThatFailsUnreportedStillFails) {
  uint16_t port = 0;
  {
    auto probe = std::make_shared<TcpServer>();
    probe->SetProcess(std::make_shared<Testing::TestServerProcess>());
    ASSERT_TRUE(probe->Start("127.0.0.1", 0));
    port = probe->GetPort();
    probe->Stop();
  }
  g_silentFailures = true;
  auto client = std::make_shared<TcpClient>(true);
  auto clientProcess = std::make_shared<Testing::TestClientProcess>();
  client->SetProcess(clientProcess);
  client->Connect("127.0.0.1", port);  // under way, or refused at once
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.failedConnects > 0; }));
  g_silentFailures = false;
  client->Disconnect();
}

}  // namespace
}  // namespace Tessel::Socket
