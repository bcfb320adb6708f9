// Discovery over the machine's real registry. Test programs may run side
// by side in one registry, so every node name here is this process's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery_reports.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/rpc/auto_discover.h"
#include "tessel/testing/threads.h"

namespace Tessel::Rpc {
namespace {

// The tests register a node through the process-wide AutoDiscover instance, then check either the
// raw registry values or the reports that reach a callback. The fixture shortens polling
// beforehand, and afterwards stops it and deletes the node's key, so the next test starts without
// a record.
const std::string& kRoot = kDiscoveryRoot;

class AutoDiscoverRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { discover.SetPollInterval(std::chrono::milliseconds(50)); }
  void TearDown() override {
    // Polling ends before the key goes, so no poll runs while the record is being removed.
    discover.StopPolling();
    try {
      RegistryKey(HKEY_LOCAL_MACHINE, kRoot + node, false).DeleteKey();
    } catch (const std::exception&) {
      // Never written.
    }
  }

  // The process id separates programs running side by side, but tests within one process share the
  // name and rely on TearDown between them.
  const std::string node = "windows-test-" + std::to_string(Process::Current()->Id());
  AutoDiscover& discover = AutoDiscover::Instance();
};

TEST_F(AutoDiscoverRegistryTest, RegisterWritesTheNodeUnderTheMachineKey) {
  ASSERT_TRUE(discover.Register(node, 4321, Protocol::TesselRpc));
  auto self = Process::Current();
  RegistryKey key(HKEY_LOCAL_MACHINE, kRoot + node, true);
  EXPECT_EQ(key.GetInt("pid"), static_cast<uint32_t>(self->Id()));
  EXPECT_EQ(key.GetInt("port"), 4321u);
  EXPECT_EQ(key.GetString("exe"), self->Name());
  EXPECT_EQ(key.GetString("protocol"), "TESSEL_RPC");
}

TEST_F(AutoDiscoverRegistryTest, CallbacksHearTheNodeAndItsMove) {
  ASSERT_TRUE(discover.Register(node, 1000, Protocol::TesselRpc));
  Reports reports;
  discover.Discover(node, reports.Callback());
  // The first report must arrive before the node moves; otherwise a poll could find only port 2000
  // and the report for 1000 would never come.
  ASSERT_TRUE(reports.WaitFor(1));
  ASSERT_TRUE(discover.Register(node, 2000, Protocol::Http));
  ASSERT_TRUE(reports.WaitFor(2));
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{node, 1000, Protocol::TesselRpc},
                                                    Report{node, 2000, Protocol::Http}));
}

TEST_F(AutoDiscoverRegistryTest, ANodeOfNoLiveProcessIsNotReported) {
  {
    RegistryKey key(HKEY_LOCAL_MACHINE, kRoot + node, false, false, false);
    key.SetInt("pid", 0x7FFFFFF0);  // no process has such an id
    key.SetInt("port", 3000);
    // The name is that of a running program, so a differing name cannot be why the record is
    // passed over.
    key.SetString("exe", Process::Current()->Name());
  }
  Reports reports;
  discover.Discover(node, reports.Callback());
  ASSERT_TRUE(discover.Register(node, 3001, Protocol::TesselRpc));
  ASSERT_TRUE(reports.WaitFor(1));
  // A report of the dead record would appear here as an extra element with port 3000 and fail the
  // match.
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{node, 3001, Protocol::TesselRpc}));
}

}  // namespace
}  // namespace Tessel::Rpc
