// A hint to the processor inside a busy-wait loop: it saves power and lets
// the other hyper-thread of the core run.
#pragma once

namespace Tessel {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace Tessel
