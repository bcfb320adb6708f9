// The POSIX half of the signal stack: sigaltstack per thread.
#include "tessel/foundation/thread/signal_stack.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace Tessel {
namespace {

// Room for a crash report's formatting and backtrace.
constexpr size_t kMinStackSize = 64 * 1024;

// Owns a thread's alternate stack only when it installed one itself: memory_ stays null in each
// other case, which tells the destructor there is nothing to undo.
class AlternateStack {
 public:
  AlternateStack() {
    stack_t current{};
    // Without SS_DISABLE the thread already has an alternate stack, which is left in place.
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const size_t size = std::max<size_t>(SIGSTKSZ, kMinStackSize);
    memory_ = std::malloc(size);
    if (!memory_) return;
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~AlternateStack() {
    if (!memory_) return;
    stack_t current{};
    // Switched off before the free, or the system would keep pointing at released memory; a
    // different stack installed since is left alone.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    std::free(memory_);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace

void UseAlternateSignalStack() { thread_local AlternateStack stack; }

}  // namespace Tessel
