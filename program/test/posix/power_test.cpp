// The Linux reading of the power, from directories laid out as the kernel's
// power supply class is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "impl/posix/power_supplies.h"
#include "tessel/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Supply = std::map<std::string, std::string>;

// Each case becomes a directory tree of its own, which ReadSupplies reads, so no real hardware is
// involved. The two-battery case tells a pooled reading from an averaged one: (10000000 +
// 20000000) / (40000000 + 20000000) gives 50, while the mean of the capacities 25 and 100 would be
// 62.5. The charge case has no capacity file, so its 20 can only come from 1000 / 5000.
TEST(PowerSuppliesTest, BatteriesChargersAndPeripheralsReadAsTheMachinesPower) {
  const Supply mainsOn{{"type", "Mains"}, {"online", "1"}};
  const Supply mainsOff{{"type", "Mains"}, {"online", "0"}};
  const Supply usbOn{{"type", "USB"}, {"online", "1"}};
  // Leaves out scope and present, so these cases also require that a battery without those files
  // counts as the machine's own and as fitted.
  auto battery = [](const char* status, const char* capacity) {
    return Supply{{"type", "Battery"}, {"status", status}, {"capacity", capacity}};
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    // In the order onBattery, charging, percent; a percent of -1 stands for no known charge, which
    // can go with onBattery true, as when capacity reads "lots".
    Power::State expected;
  } cases[] = {
      {"nothing at all", {}, {false, false, -1}},
      {"mains only", {mainsOn}, {false, false, -1}},
      {"discharging", {mainsOff, battery("Discharging", "18")}, {true, false, 18}},
      {"on the mains", {mainsOn, battery("Charging", "18")}, {false, true, 18}},
      {"a USB charger", {mainsOff, usbOn, battery("Not charging", "80")}, {false, false, 80}},
      {"no charger listed, discharging", {battery("Discharging", "7")}, {true, false, 7}},
      {"no charger listed, full", {battery("Full", "100")}, {false, false, 100}},
      {"a mouse's battery",
       {mainsOff, Supply{{"type", "Battery"},
                         {"scope", "Device"},
                         {"status", "Discharging"},
                         {"capacity", "5"}}},
       {false, false, -1}},
      {"a battery taken out",
       {mainsOff, Supply{{"type", "Battery"}, {"present", "0"}, {"capacity", "5"}}},
       {false, false, -1}},
      {"two batteries by energy",
       {mainsOff,
        Supply{{"type", "Battery"},
               {"status", "Discharging"},
               {"energy_now", "10000000"},
               {"energy_full", "40000000"},
               {"capacity", "25"}},
        Supply{{"type", "Battery"},
               {"status", "Discharging"},
               {"energy_now", "20000000"},
               {"energy_full", "20000000"},
               {"capacity", "100"}}},
       {true, false, 50}},
      {"charge, not energy",
       {mainsOff, Supply{{"type", "Battery"},
                         {"status", "Discharging"},
                         {"charge_now", "1000"},
                         {"charge_full", "5000"}}},
       {true, false, 20}},
      {"unreadable numbers",
       {mainsOff, Supply{{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "lots"}}},
       {true, false, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that no supply of an earlier one is read again.
    Tessel::Testing::TempDir root;
    int n = 0;
    for (const Supply& supply : c.supplies) {
      // supply0, supply1 and so on: the name gives no hint of the kind, which leaves the type file
      // to tell it.
      const fs::path dir = root / ("supply" + std::to_string(n++));
      fs::create_directory(dir);
      // The temporary stream closes at the end of the statement, so the value is on disk before
      // the read. The newline follows the kernel's own files: "Mains\n" must still match as Mains.
      for (const auto& [file, value] : supply) std::ofstream(dir / file) << value << "\n";
    }
    const Power::State state = Power::Impl::ReadSupplies(root.path().string());
    EXPECT_EQ(state.onBattery, c.expected.onBattery);
    EXPECT_EQ(state.charging, c.expected.charging);
    EXPECT_EQ(state.percent, c.expected.percent);
  }
}

TEST(PowerSuppliesTest, AMissingClassMeansNoBattery) {
  // Here the directory itself is absent, unlike the empty one of the "nothing at all" case, and
  // the call must still return a state.
  const Power::State state = Power::Impl::ReadSupplies("/nonexistent/power_supply");
  EXPECT_FALSE(state.onBattery);
  EXPECT_EQ(state.percent, -1);
}

}  // namespace
