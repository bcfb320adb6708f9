#include "tessel/foundation/thread/thread_name.h"

#include "tessel/foundation/thread/signal_stack.h"
#include "tessel/sys/process.h"

namespace Tessel {

// Debuggers, process lists and crash dumps show the name the system keeps
// (SetThreadDescription on Windows, the 15-byte pthread name on Linux).
void SetThreadName(const std::string& name) {
  UseAlternateSignalStack();
  Sys::NameThisThread(name);
}

}  // namespace Tessel
