// Turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into SetAll on an event while the
// object lives. The handlers only write to a pipe; a thread of this object
// reads it and sets the event.
#pragma once

#include <signal.h>

#include <thread>

#include "tessel/foundation/thread/event.h"

namespace Tessel {

class TerminationSignals {
 public:
  explicit TerminationSignals(Event& event);
  // Restores the previous handlers, so a second Ctrl-C during shutdown ends
  // the process the usual way.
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
