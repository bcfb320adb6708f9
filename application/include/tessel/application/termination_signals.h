// While the object lives, the requests to end the process do not end it:
// SIGINT, SIGQUIT, SIGHUP and SIGTERM on POSIX; on Windows the console's
// Ctrl-C, Ctrl-Break and close events (other control events keep the
// system's handling). Each is passed to a handler on a thread of this
// object, with the signal number (on Windows, the control type), so the
// handler may do anything. A close event ends the process once the system's
// call returns: that call waits until the object is gone. At most one lives
// at a time.
//
// Threading: made and destroyed on one thread; the handler runs on the
// object's own thread, one request at a time, and may take any lock.
#pragma once

#include <functional>
#include <memory>

namespace Tessel {

class TerminationSignalsImpl;

class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void(int signal)> handler);
  // Restores the previous handling, so that a request from now on ends the
  // process the usual way.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::unique_ptr<TerminationSignalsImpl> impl_;
};

}  // namespace Tessel
