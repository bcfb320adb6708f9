// The POSIX half of the process's preparation: nothing, as the dynamic
// loader never looks in the program's own directory unless the build says so.
#include "tessel/application/entry_point.h"

namespace Tessel {

void PrepareProcess() {}

}  // namespace Tessel
