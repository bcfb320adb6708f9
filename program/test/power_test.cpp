// When the power stops a flash: only a discharging battery known to be
// below the limit does.
#include "power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(PowerTest, OnlyADischargingBatteryBelowTheLimitStopsAFlash) {
  // The comparison is strict: 24% of 25% stops a flash, 25% of 25% does not. A percent of -1
  // stands for an unknown charge and must not stop one, although -1 is less than 25.
  struct Case {
    Power::State state;
    int minimum;
    bool stops;
  } cases[] = {
      {{true, false, 10}, 25, true},   {{true, false, 24}, 25, true},
      {{true, false, 25}, 25, false},  {{true, true, 10}, 25, false},
      {{false, false, 10}, 25, false}, {{true, false, -1}, 25, false},
      {{true, false, 1}, 0, false},    {{true, false, 1}, -5, false},
      {{true, false, 99}, 100, true},  {{true, false, 100}, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "on battery " << c.state.onBattery << ", charging " << c.state.charging << ", "
                 << c.state.percent << "% of " << c.minimum << "%");
    EXPECT_EQ(Power::WhyNotNow(c.state, c.minimum).has_value(), c.stops);
  }
  // The whole sentence is compared because it reaches the log: ALowBatteryPutsTheFlashOff expects
  // the same words there, so both tests change with it.
  EXPECT_EQ(Power::WhyNotNow({true, false, 10}, 25),
            "on battery with 10% left, below power.minbattery (25%): connect the charger and run "
            "again");
}

}  // namespace
