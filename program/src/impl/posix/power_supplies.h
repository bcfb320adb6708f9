// The Linux reading of the machine's power, from a directory laid out as
// /sys/class/power_supply is (one directory per supply, one value per
// file), so that tests can lay out their own.
#pragma once

#include <string>

#include "power.h"

namespace Power::Impl {

// A system battery (not a peripheral's, whose "scope" is "Device") that is
// present powers the machine unless a charger, mains or USB supply is
// online; where no supply says whether it is online, a battery that is
// "Discharging" does. The charge is the batteries' energy (or charge) now
// over full, summed, or else their mean "capacity".
State ReadSupplies(const std::string& root);

}  // namespace Power::Impl
