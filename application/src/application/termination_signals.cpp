/*
 * Carries a signal out of its handler into ordinary code: the handler writes the signal number to
 * a pipe, and a thread blocked on the other end wakes the event. The write end is one process-wide
 * variable, so signals reach the object that set it last.
 */
#include "application/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "tessel/foundation/thread/thread_name.h"

namespace Tessel {
namespace {

std::atomic<int> g_writeEnd{-1};

void OnSignal(int sig) {
  // The write may change errno, which the interrupted code may be about to read.
  int saved = errno;
  int fd = g_writeEnd.load();
  if (fd >= 0) {
    char byte = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(Event& event) {
  if (pipe2(pipe_, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  g_writeEnd = pipe_[1];
  int readEnd = pipe_[0];
  reader_ = std::thread([readEnd, &event] {
    SetThreadName("TerminationSignals");
    char byte;
    for (;;) {
      ssize_t n = read(readEnd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // closed, or told to stop
      event.SetAll();
    }
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

TerminationSignals::~TerminationSignals() {
  for (size_t i = 0; i < 4; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_writeEnd = -1;
  // Zero cannot be mistaken for a signal, as signal numbers start at 1.
  char stop = 0;
  [[maybe_unused]] ssize_t n = write(pipe_[1], &stop, 1);
  reader_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace Tessel
