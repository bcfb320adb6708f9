// The Windows reading of the power, from what GetSystemPowerStatus fills in.
#include <gtest/gtest.h>

#include "impl/windows/power_status.h"

namespace {

TEST(PowerStatusTest, TheSystemsStatusReadsAsTheMachinesPower) {
  // A flags byte of 255 means unknown, yet it has the charging and no-battery bits set, so it
  // cannot be read bit by bit: offline with 255 and 12% must give {true, false, 12}. A percent of
  // 255 is unknown too and becomes -1, which WhyNotNow does not count as low.
  struct Case {
    const char* name;
    BYTE line;
    BYTE flags;
    BYTE percent;
    Power::State expected;
  } cases[] = {
      {"a desktop", AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, {false, false, -1}},
      {"unplugged", AC_LINE_OFFLINE, BATTERY_FLAG_LOW, 20, {true, false, 20}},
      {"plugged in, charging", AC_LINE_ONLINE, BATTERY_FLAG_CHARGING, 20, {false, true, 20}},
      {"unplugged, the flags unknown", AC_LINE_OFFLINE, 255, 12, {true, false, 12}},
      {"the line unknown", AC_LINE_UNKNOWN, BATTERY_FLAG_HIGH, 90, {false, false, 90}},
      {"unplugged, no battery", AC_LINE_OFFLINE, BATTERY_FLAG_NO_BATTERY, 255, {false, false, -1}},
      {"unplugged, the charge unknown", AC_LINE_OFFLINE, BATTERY_FLAG_HIGH, 255, {true, false, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SYSTEM_POWER_STATUS status{};
    status.ACLineStatus = c.line;
    status.BatteryFlag = c.flags;
    status.BatteryLifePercent = c.percent;
    const Power::State state = Power::Impl::FromSystemStatus(status);
    // Compared field by field, so that a failure names the one that differs.
    EXPECT_EQ(state.onBattery, c.expected.onBattery);
    EXPECT_EQ(state.charging, c.expected.charging);
    EXPECT_EQ(state.percent, c.expected.percent);
  }
}

}  // namespace
