// Endpoint behaviour that only POSIX systems can show: running out of
// descriptors, and a thread's state as /proc tells it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_fixture.h"

namespace Tessel::Socket {
namespace {

using Testing::SendMessage;

// Fills every free descriptor below a limit, so that no socket can be made
// until it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
    setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = dup(0)) != -1;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(EndpointTest, ReconnectingOutlastsAMomentWithoutDescriptors) {
  client->SetReconnect(1, 1000000);  // leaves time to see each attempt's outcome
  ConnectClient();
  server->Stop();  // its thread ends before the descriptors run out
  ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.disconnects == 1; }));
  {
    DescriptorsUsedUp full;
    // An attempt found no descriptor for its socket. (No virtual call here:
    // the sanitizer's check of one needs a descriptor.)
    ASSERT_TRUE(Eventually([&] { return client->LastError().value() == EMFILE; }));
  }
  ASSERT_TRUE(server->Start("127.0.0.1", port));
  EXPECT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.connects == 2; }));
}

// Whether the thread `tid` of this process is asleep, waiting.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

TEST_F(EndpointTest, DisconnectWhileACallbackConnectsReturns) {
  auto hooked = std::make_shared<HookedClientProcess>();
  client->SetProcess(hooked);
  clientProcess = hooked;
  ConnectClient();
  Tessel::Testing::Gate inCallback, proceed;
  std::atomic<bool> connectResult{true};
  hooked->onMessage = [&](ClientBase& self) {
    inCallback.Open();
    proceed.Pass();
    connectResult = self.Connect("127.0.0.1", port);
  };
  ASSERT_TRUE(SendMessage(client->CreateWriteTransport(), "call me back"));
  ASSERT_TRUE(inCallback.Pass());

  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread disconnecting([&] {
    tid = gettid();
    client->Disconnect();
    returned = true;
  });
  // Disconnect holds the client while it waits for the worker; only then
  // does the callback ask to connect.
  ASSERT_TRUE(Eventually([&] { return tid != 0 && Asleep(tid); }));
  proceed.Open();
  const bool ended = Eventually([&] { return returned.load(); });
  if (!ended) disconnecting.detach();  // stuck for good: let the test report it
  ASSERT_TRUE(ended);
  disconnecting.join();
  EXPECT_FALSE(connectResult.load()) << "the Disconnect wins";
  EXPECT_EQ(ClientWorkers(), 0);
}

}  // namespace
}  // namespace Tessel::Socket
