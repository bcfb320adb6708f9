// Keeps termination signals from ending the process while an operation that
// must not be cut short runs. The first such signal is logged; the process
// carries on, and the owner ends it once the operation is over.
#pragma once

#include <signal.h>

#include <string>
#include <thread>

class DeferredSignals {
 public:
  // `note` follows "received signal N (name), " in the log.
  explicit DeferredSignals(std::string note);
  // Restores the previous dispositions; a signal caught meanwhile is spent.
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

  std::string note_;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[4];
  std::thread reader_;
};
