// The calendar time of the machine's time zone.
//
// Threading: any thread.
#pragma once

#include <ctime>

namespace Tessel {

// `when` broken down in local time (daylight saving applied).
std::tm LocalTime(std::time_t when);

}  // namespace Tessel
