/*
 * Checks facts about the running process, the lookup of environment variables and the choice of a
 * MAC address. The choice is tested on adapters built in memory by Adapter, so it does not depend
 * on the machine's hardware. The live address can differ everywhere, so only its form is checked.
 */
#include "tessel/foundation/system/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/process.h"
#include "tessel/testing/helpers.h"

namespace Tessel {
namespace {

using Testing::ScopedEnv;

TEST(SystemInfo, ProcessFacts) {
  EXPECT_EQ(CurrentProcessId(), Process::Current()->Id());
  EXPECT_EQ(std::filesystem::path(ProcessImagePath()).stem(), "system_tests");
  EXPECT_EQ(ProcessVersion(), "0.0.0.0");  // tests carry no product version
  EXPECT_FALSE(UserName().empty());
}

TEST(SystemInfo, EnvironmentNamesMatchIgnoringCase) {
  ScopedEnv probe("tessel_probe", "lower");
  EXPECT_EQ(GetEnv("tessel_probe"), "lower");
  EXPECT_EQ(GetEnv("TESSEL_PROBE"), "lower");
  EXPECT_TRUE(HasEnv("Tessel_Probe"));
  EXPECT_FALSE(HasEnv("TESSEL_NO_SUCH_VARIABLE"));
  // An empty name and one containing an equals sign cannot name a variable; they count as absent
  // and raise no error.
  EXPECT_FALSE(HasEnv(""));
  EXPECT_FALSE(HasEnv("A=B"));
  try {
    GetEnv("TESSEL_NO_SUCH_VARIABLE");
    FAIL();
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.Message(), "TESSEL_NO_SUCH_VARIABLE");
  }
}

// The last byte of the address tells the adapters apart, so the expected text shows which one was
// chosen.
NetworkAdapter Adapter(bool enabled, bool ethernet, bool isVirtual, bool loopback, uint8_t last) {
  NetworkAdapter a;
  a.isEnabled = enabled;
  a.isEthernet = ethernet;
  a.isVirtual = isVirtual;
  a.isLoopback = loopback;
  a.mac = std::array<uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, last};
  return a;
}

TEST(MacAddress, ChoosesTheFirstEnabledPhysicalWiredAdapter) {
  NetworkAdapter noMac = Adapter(true, true, false, false, 0);
  // Enabled, physical and wired, but without an address: it must be passed over for the next one,
  // ending in AB, which in turn wins over the later 06.
  noMac.mac.reset();
  struct Case {
    std::vector<NetworkAdapter> adapters;
    std::string expected;
  } cases[] = {
      {{}, "00:00:00:00:00:00"},
      {{Adapter(true, false, false, true, 1), Adapter(false, true, false, false, 2)},
       "00:00:00:00:00:00"},
      {{Adapter(true, false, false, false, 3)}, "00:00:00:00:00:00"},  // wireless
      {{Adapter(true, true, true, false, 4)}, "00:00:00:00:00:00"},    // virtual
      {{noMac, Adapter(true, true, false, false, 0xAB), Adapter(true, true, false, false, 6)},
       "00:1A:2B:3C:4D:AB"},
  };
  // When no adapter qualifies the result is the all-zero address, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(ChooseMacAddress(c.adapters), c.expected);
}

TEST(MacAddress, LiveMachineGivesAWellFormedAddress) {
  std::string mac = MacAddress();
  // Six pairs of digits and five colons make 17, with the colons at 2, 5, 8, 11 and 14.
  ASSERT_EQ(mac.size(), 17u);
  for (size_t i = 2; i < mac.size(); i += 3) EXPECT_EQ(mac[i], ':');
}

}  // namespace
}  // namespace Tessel
