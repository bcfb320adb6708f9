#include "poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace Tessel::Socket {

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ != -1) close(fd_);
}

void Waker::Wake() {
  uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Waker::Drain() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd_, &count, sizeof count);
}

int PollFor(std::vector<pollfd>& fds, int64_t timeoutUs, Waker* waker, bool* woken) {
  using Clock = std::chrono::steady_clock;
  if (woken) *woken = false;
  if (waker) fds.push_back(pollfd{waker->Handle(), POLLIN, 0});
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs);
  int ready;
  for (;;) {
    timespec wait{};
    timespec* limit = nullptr;
    if (timeoutUs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit = &wait;
    }
    ready = ppoll(fds.data(), fds.size(), limit, nullptr);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (waker) {
    if (ready > 0 && fds.back().revents != 0) {
      waker->Drain();
      --ready;
      if (woken) *woken = true;
    }
    fds.pop_back();
  }
  return ready;
}

}  // namespace Tessel::Socket
