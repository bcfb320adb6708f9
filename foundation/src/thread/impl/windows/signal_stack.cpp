// Windows has no signal stacks; what a crash handler needs after a stack
// overflow is room left on the overflowed stack, which the stack guarantee
// reserves.
#include "tessel/foundation/thread/signal_stack.h"

#include <windows.h>

namespace Tessel {

void UseAlternateSignalStack() {
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
}

}  // namespace Tessel
