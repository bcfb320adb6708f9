#include "tessel/foundation/thread/signal_stack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <thread>

#include "tessel/foundation/thread/thread_name.h"
#include "tessel/foundation/thread/thread_pool.h"
#include "tessel/foundation/thread/timer.h"

// AddressSanitizer gives every thread a signal stack of its own; without
// that, the stacks under test are the framework's.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }

namespace Tessel {
namespace {

constexpr int kHandled = 42;

// Recurses until the stack runs out (depth is never reached).
__attribute__((noinline)) size_t Recurse(size_t depth, volatile char* previous) {
  volatile char frame[512];
  frame[0] = previous ? previous[0] : 1;
  if (depth == 0) return frame[0];
  return Recurse(depth - 1, frame) + frame[0];
}

void Overflow() {
  volatile size_t depth = static_cast<size_t>(-1);
  Recurse(depth, nullptr);
}

// Runs `start` in a child with a crash handler on the alternate stack, as the
// crash reporter installs it; `start` overflows a thread's stack. The child's
// exit status: kHandled when the handler ran, or the signal that killed it.
int StatusAfterOverflow(const std::function<void()>& start) {
  const pid_t child = fork();
  if (child == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) { _exit(kHandled); };
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
    start();
    for (;;) pause();  // the handler ends the process
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(AlternateSignalStack, ACrashHandlerRunsAfterAFrameworkThreadOverflows) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a forked child";
#endif
  EXPECT_EQ(StatusAfterOverflow([] {
              auto* pool = new ThreadPool(1, false, 1);  // dies with the child
              pool->Post(Overflow);
            }),
            kHandled)
      << "thread pool";
  EXPECT_EQ(StatusAfterOverflow([] {
              auto* timer = new RelativeTimer();
              timer->Add("overflow", Overflow, 0, true, false);
            }),
            kHandled)
      << "timer";
  // A thread the framework did not start has no signal stack; the crash
  // kills it as before.
  EXPECT_EQ(StatusAfterOverflow([] { std::thread(Overflow).detach(); }), 1000 + SIGSEGV);
}

TEST(AlternateSignalStack, IsGivenOncePerThread) {
  stack_t first{};
  stack_t second{};
  stack_t afterwards{};
  std::thread([&] {
    SetThreadName("one");
    sigaltstack(nullptr, &first);
    UseAlternateSignalStack();  // kept, not replaced
    sigaltstack(nullptr, &afterwards);
  }).join();
  std::thread([&] {
    UseAlternateSignalStack();
    sigaltstack(nullptr, &second);
  }).join();
  EXPECT_FALSE(first.ss_flags & SS_DISABLE);
  EXPECT_GE(first.ss_size, size_t{64 * 1024});
  EXPECT_EQ(afterwards.ss_sp, first.ss_sp);
  EXPECT_FALSE(second.ss_flags & SS_DISABLE);
}

}  // namespace
}  // namespace Tessel
