// The POSIX half of termination requests: signals through a self-pipe to a
// thread of their own. Only what differs from the Windows half lives here.
#include "tessel/application/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tessel/foundation/thread/thread_name.h"
#include "tessel/sys/posix.h"

namespace Tessel {
namespace {

std::atomic<int> g_writeEnd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_writeEnd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

// The signal handlers only write to a pipe that a thread of ours reads.
class TerminationSignalsImpl {
 public:
  explicit TerminationSignalsImpl(std::function<void(int signal)> handler);
  ~TerminationSignalsImpl();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

  int pipe_[2] = {-1, -1};
  struct sigaction previous_[4];
  std::thread reader_;
};

TerminationSignals::TerminationSignals(std::function<void(int signal)> handler)
    : impl_(std::make_unique<TerminationSignalsImpl>(std::move(handler))) {}

TerminationSignals::~TerminationSignals() = default;

TerminationSignalsImpl::TerminationSignalsImpl(std::function<void(int signal)> handler) {
  if (pipe2(pipe_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  // A burst of signals must never block a signal handler.
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  g_writeEnd = pipe_[1];
  reader_ = std::thread([readEnd = pipe_[0], handler = std::move(handler)] {
    SetThreadName("TerminationSignals");
    unsigned char byte;
    for (;;) {
      const ssize_t n = Sys::RetryOnEintr([&] { return read(readEnd, &byte, 1); });
      if (n <= 0 || byte == 0) return;  // closed, or told to stop
      handler(byte);
    }
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

TerminationSignalsImpl::~TerminationSignalsImpl() {
  for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_writeEnd = -1;
  // The pipe may be full after a burst; the reader drains it.
  unsigned char stop = 0;
  while (write(pipe_[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  reader_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace Tessel
