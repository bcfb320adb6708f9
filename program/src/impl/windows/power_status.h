// The Windows reading of the machine's power, from what
// GetSystemPowerStatus fills in, so that tests can hand it any.
#pragma once

#include <windows.h>

#include "power.h"

namespace Power::Impl {

// Off the mains with a system battery (or one the system cannot tell
// about) is on battery; 255 means unknown, for the charge as for the flags.
State FromSystemStatus(const SYSTEM_POWER_STATUS& status);

}  // namespace Power::Impl
