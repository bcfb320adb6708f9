// The POSIX half of Waker: an eventfd. Only what differs from the Winsock
// half lives here.
#include <sys/eventfd.h>
#include <unistd.h>

#include "poller.h"

namespace Tessel::Socket {

Waker::Waker() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (handle_ != Native::kNone) close(static_cast<int>(handle_));
}

void Waker::Wake() {
  uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  [[maybe_unused]] ssize_t n = write(static_cast<int>(handle_), &one, sizeof one);
}

void Waker::Drain() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(static_cast<int>(handle_), &count, sizeof count);
}

}  // namespace Tessel::Socket
