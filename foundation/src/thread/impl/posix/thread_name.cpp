#include "tessel/foundation/thread/thread_name.h"

#include <pthread.h>

#include "tessel/foundation/thread/signal_stack.h"

namespace Tessel {
namespace {

constexpr size_t kMaxNameBytes = 15;

}  // namespace

void SetThreadName(const std::string& name) {
  UseAlternateSignalStack();
  // A name the system refuses only costs the debugger a label.
  pthread_setname_np(pthread_self(), name.substr(0, kMaxNameBytes).c_str());
}

}  // namespace Tessel
