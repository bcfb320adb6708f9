#include "tessel/rpc/auto_discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

const std::string kRoot = "Software\\Tessel\\Rpc\\";

struct Report {
  std::string node;
  uint16_t port;
  Protocol protocol;
  bool operator==(const Report& other) const {
    return node == other.node && port == other.port && protocol == other.protocol;
  }
};

// What one callback heard.
class Reports {
 public:
  DiscoverCallback Callback() {
    return [this](const std::string& node, uint16_t port, Protocol protocol) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({node, port, protocol});
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Tessel::Testing::kBound,
                             [&] { return reports_.size() >= count; });
  }
  std::vector<Report> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

void WriteNode(RegistryRoot root, const std::string& node, uint32_t pid, uint32_t port,
               const std::string& exe) {
  RegistryKey key(root, kRoot + node, false, false, false);
  key.SetInt("pid", pid);
  key.SetInt("port", port);
  key.SetString("exe", exe);
}

class AutoDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TESSEL_REGISTRY_ROOT", registry.path().c_str(), 1);
    discover.SetPollInterval(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    discover.StopPolling();
    unsetenv("TESSEL_REGISTRY_ROOT");
  }

  Tessel::Testing::TempDir registry;
  AutoDiscover& discover = AutoDiscover::Instance();
};

TEST(ProtocolTest, Texts) {
  const std::pair<Protocol, const char*> texts[] = {{Protocol::Custom, "CUSTOM"},
                                                    {Protocol::TesselRpc, "TESSEL_RPC"},
                                                    {Protocol::Http, "HTTP"},
                                                    {Protocol::Https, "HTTPS"}};
  for (const auto& [protocol, text] : texts) {
    EXPECT_EQ(ProtocolText(protocol), text);
    EXPECT_EQ(ProtocolFromText(text), protocol);
  }
  EXPECT_EQ(ProtocolText(Protocol::None), "");
  EXPECT_EQ(ProtocolFromText("http"), Protocol::None);
  EXPECT_EQ(ProtocolFromText(""), Protocol::None);
}

TEST_F(AutoDiscoverTest, RegisterAnnouncesThisProcess) {
  ASSERT_TRUE(discover.Register("n1", 4321, Protocol::TesselRpc));
  ASSERT_TRUE(discover.Register("n0", 1234, Protocol::None));
  auto self = Process::Current();
  RegistryKey key(HKEY_LOCAL_MACHINE, kRoot + "n1", true);
  EXPECT_EQ(key.GetInt("pid"), static_cast<uint32_t>(self->Id()));
  EXPECT_EQ(key.GetInt("port"), 4321u);
  EXPECT_EQ(key.GetString("exe"), self->Name());
  EXPECT_EQ(key.GetString("protocol"), "TESSEL_RPC");
  EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, kRoot + "n0", true).Exists("protocol"));

  Reports reports;
  discover.Discover("n0", reports.Callback());
  // The first pass runs on the caller's thread.
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"n0", 1234, Protocol::None}));
}

TEST_F(AutoDiscoverTest, CallbacksFireOnceAndAgainWhenTheNodeMoves) {
  ASSERT_TRUE(discover.Register("node", 1000, Protocol::TesselRpc));
  Reports first, second;
  discover.Discover("node", first.Callback());
  ASSERT_TRUE(first.WaitFor(1));
  discover.Discover("node", second.Callback());
  ASSERT_TRUE(second.WaitFor(1));

  ASSERT_TRUE(discover.Register("node", 2000, Protocol::TesselRpc));
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(2));
  const Report moved{"node", 2000, Protocol::TesselRpc};
  EXPECT_THAT(first.Get(),
              ::testing::ElementsAre(Report{"node", 1000, Protocol::TesselRpc}, moved));
  EXPECT_THAT(second.Get(),
              ::testing::ElementsAre(Report{"node", 1000, Protocol::TesselRpc}, moved));
}

TEST_F(AutoDiscoverTest, NodesOfDeadOrOtherProcessesAreNeverReported) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // its id now names no process
  auto self = Process::Current();
  WriteNode(HKEY_LOCAL_MACHINE, "dead", static_cast<uint32_t>(child), 1, self->Name());
  WriteNode(HKEY_LOCAL_MACHINE, "reused", static_cast<uint32_t>(self->Id()), 2, "other-program");
  WriteNode(HKEY_LOCAL_MACHINE, "written-on-windows", static_cast<uint32_t>(self->Id()), 3,
            self->Name() + ".exe");
  WriteNode(HKEY_CURRENT_USER, "user-only", static_cast<uint32_t>(self->Id()), 4, self->Name());

  Reports dead, reused, windows, user;
  discover.Discover("dead", dead.Callback());
  discover.Discover("reused", reused.Callback());
  discover.Discover("written-on-windows", windows.Callback());
  discover.Discover("user-only", user.Callback());
  ASSERT_TRUE(windows.WaitFor(1));
  ASSERT_TRUE(user.WaitFor(1));
  // Let the timer look at every node again: a moved node is reported by it.
  ASSERT_TRUE(discover.Register("written-on-windows", 5, Protocol::None));
  ASSERT_TRUE(windows.WaitFor(2));
  EXPECT_TRUE(dead.Get().empty());
  EXPECT_TRUE(reused.Get().empty());
}

TEST_F(AutoDiscoverTest, AMachineRegistryThatCannotBeWrittenFallsBackToTheUsers) {
  std::filesystem::create_directory(registry / "machine.db");  // not a database
  ASSERT_TRUE(discover.Register("fallback", 77, Protocol::Http));
  EXPECT_EQ(RegistryKey(HKEY_CURRENT_USER, kRoot + "fallback", true).GetInt("port"), 77u);
  Reports reports;
  discover.Discover("fallback", reports.Callback());
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"fallback", 77, Protocol::Http}));
}

TEST_F(AutoDiscoverTest, StopPollingForgetsEveryWatcher) {
  ASSERT_TRUE(discover.Register("watched", 10, Protocol::None));
  Reports reports;
  discover.Discover("watched", reports.Callback());
  ASSERT_TRUE(reports.WaitFor(1));
  discover.StopPolling();
  EXPECT_EQ(Tessel::Testing::ThreadsNamed("RPC-AutoDiscove"), 0);
  Reports later;
  discover.Discover("watched", later.Callback());
  ASSERT_TRUE(discover.Register("watched", 11, Protocol::None));
  ASSERT_TRUE(later.WaitFor(2));
  EXPECT_EQ(reports.Get().size(), 1u);
}

}  // namespace
}  // namespace Tessel::Rpc
