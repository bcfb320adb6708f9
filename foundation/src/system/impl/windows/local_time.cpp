// The Windows half of the local time: localtime_s.
#include "tessel/foundation/system/local_time.h"

namespace Tessel {

std::tm LocalTime(std::time_t when) {
  std::tm at{};
  localtime_s(&at, &when);
  return at;
}

}  // namespace Tessel
