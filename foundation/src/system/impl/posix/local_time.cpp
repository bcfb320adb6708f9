// The POSIX half of the local time: localtime_r.
#include "tessel/foundation/system/local_time.h"

namespace Tessel {

std::tm LocalTime(std::time_t when) {
  std::tm at{};
  localtime_r(&when, &at);
  return at;
}

}  // namespace Tessel
