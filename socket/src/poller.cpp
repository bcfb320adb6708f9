/*
 * Adds a waker, a fixed deadline and retries to the system's poll. The waker's entry goes behind
 * the caller's and is taken off again before returning, so `fds` keeps its size and order and
 * positions in it stay valid.
 */
#include "poller.h"

#include <chrono>

namespace Tessel::Socket {

int PollFor(std::vector<pollfd>& fds, int64_t timeoutUs, Waker* waker, bool* woken) {
  using Clock = std::chrono::steady_clock;
  if (woken) *woken = false;
  if (waker) fds.push_back(Native::Entry(waker->Handle(), POLLIN));
  // Fixed once, so that retries after signals do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs);
  int ready;
  for (;;) {
    int64_t left = -1;
    if (timeoutUs >= 0) {
      left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      // A passed deadline still gets one look without waiting; a negative value would mean no
      // limit.
      if (left < 0) left = 0;
    }
    ready = Native::Poll(fds, left);
    if (ready >= 0 || !Native::Interrupted(Native::LastError())) break;
  }
  if (waker) {
    if (ready > 0 && fds.back().revents != 0) {
      waker->Drain();
      // The waker's entry is not the caller's, so it must not be counted.
      --ready;
      if (woken) *woken = true;
    }
    fds.pop_back();
  }
  return ready;
}

}  // namespace Tessel::Socket
