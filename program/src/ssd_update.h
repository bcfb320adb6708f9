// Brings an SSD's firmware up to date by running the drive vendor's flasher
// from the installation directory and reporting how it ended.
//
// Threading: Main runs on the application's main thread; a termination
// request arrives on the signal (or console control) thread and only logs.
// Errors: what cannot start is logged; Main returns whether the flasher ran.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/application/application.h"
#include "tessel/application/termination_signals.h"
#include "tessel/sys/status.h"

class SSDUpdate : public Tessel::Application {
 public:
  // 0 "dev", 1 "test", 2 release, from the environment variable runmode.
  int RunMode();

 protected:
  // Puts the telemetry instance "f1" into the "INTERNAL" layer; configuration
  // files may override it.
  void OnAfterLoadConfiguration() override;
  // Runs the flasher, waits for it, logs and reports the outcome. Returns
  // whether the flasher could be started.
  int Main(const std::vector<std::string>& args) override;

 private:
  // The flasher runs on should this copy be killed (nothing ties its life
  // to ours once it runs): the single-instance name stays taken until it
  // ends, so that no later copy starts a second flasher against the same
  // drive. Called while the flasher is held before its first instruction.
  void KeepGuardWhileFlasherRuns(int32_t pid);
  // Fails, saying why, on a battery too low to see a firmware write through
  // ("power.minbattery"); the next run tries again.
  Tessel::Sys::Status EnoughPower();

  // From the flasher's start until the process ends, so that the outcome is
  // logged and reported (or spooled) before a termination request is obeyed.
  std::unique_ptr<Tessel::TerminationSignals> deferredSignals_;
};
