// While the object lives, SIGINT, SIGQUIT, SIGHUP and SIGTERM do not end the
// process: each is passed to a handler on a thread of this object. The
// signal handlers only write to a pipe, so the handler may do anything. At
// most one lives at a time.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace Tessel {

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signal)> handler);
  // Restores the previous handlers, so that a signal from now on ends the
  // process the usual way.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

  int pipe_[2] = {-1, -1};
  struct sigaction previous_[4];
  std::thread reader_;
};

}  // namespace Tessel
