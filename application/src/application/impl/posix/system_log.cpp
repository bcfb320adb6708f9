// The POSIX half of the system's log: nothing, as every program there has
// its stderr. Only what differs from the Windows half lives here.
#include "tessel/application/entry_point.h"

namespace Tessel {

void ReportToSystemLog(const std::string&) {}

}  // namespace Tessel
