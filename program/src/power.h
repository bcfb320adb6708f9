// The machine's power as far as a firmware write goes: a laptop that runs
// out of battery in the middle of one can lose the drive, so a flash waits
// for the charger when the battery is low.
//
//   const int minimum = Config().GetInt("power.minbattery", Power::kDefaultMinBattery);
//   if (std::optional<std::string> why = Power::WhyNotNow(Power::Read(), minimum)) {
//     Log("cannot start the flasher : " + *why);
//   }
//
// Threading: any thread; SetSourceForTesting before the threads that read.
// Errors: what cannot be read counts as unknown, never as a low battery.
#pragma once

#include <optional>
#include <string>

namespace Power {

inline constexpr int kDefaultMinBattery = 25;

struct State {
  bool onBattery = false;  // a battery powers the machine: no charger or mains
  bool charging = false;
  int percent = -1;  // the charge left, 0-100; -1 when unknown
};

// This machine's power now: Windows asks GetSystemPowerStatus, Linux reads
// /sys/class/power_supply. A machine without a battery is not on battery.
State Read();

// Why a flash must not start on `state` with `minPercent` as the least
// charge it may start on battery with (0 or less: no limit), or nothing:
// only a battery that is discharging, known to be below the limit, stops it.
std::optional<std::string> WhyNotNow(const State& state, int minPercent);

// Read returns what `source` returns from now on, or the machine's own
// again for null: the tests' stand-in power.
void SetSourceForTesting(State (*source)());

}  // namespace Power
