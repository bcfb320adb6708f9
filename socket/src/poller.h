// The one place the socket layer waits: the system's poll with an optional
// waker, so an owner can interrupt a wait at once.
//
// Threading: a wait runs on the calling thread; any thread may wake a
// waker, several at once, while one thread waits on it and drains it.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/socket/native.h"

namespace Tessel::Socket {

// A handle that makes a waiting thread's poll return (an eventfd; on
// Windows, a loopback datagram socket).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  // Forgets earlier wakes.
  void Drain();
  Native::Handle Handle() const { return handle_; }

 private:
  Native::Handle handle_ = Native::kNone;
};

// Waits until an entry of `fds` is ready, `timeoutUs` has passed (negative:
// no limit) or `waker` fired (it is then drained and `woken` set). Retries
// after signals. The number of ready entries of `fds`, 0 on time-out or
// wake, negative on an error.
int PollFor(std::vector<pollfd>& fds, int64_t timeoutUs, Waker* waker = nullptr,
            bool* woken = nullptr);

}  // namespace Tessel::Socket
