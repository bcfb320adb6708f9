// What each half of Power provides: its reading of the machine.
#pragma once

#include "power.h"

namespace Power::Impl {

State ReadMachine();

}  // namespace Power::Impl
