// Starts file logging from the "log.*" keys.
//
// Threading: the lifecycle on the main thread; the log itself takes lines
// from any thread.
#pragma once

#include <string>

#include "tessel/application/subsystem.h"

namespace Tessel {

class LoggerSystem : public Subsystem {
 public:
  using InitFunction = int (*)(const std::string& name, const std::string& directory,
                               const unsigned& maxSize, const unsigned& count);
  using ReleaseFunction = void (*)();

  // The log library's entry points; tests pass their own.
  LoggerSystem();
  LoggerSystem(InitFunction init, ReleaseFunction release);

  const char* Name() const override { return "LoggerSystem"; }
  // Creates log.path and logs to "<log.path>/<application.basename>.log",
  // files of log.maxsize KiB (default 1024), ten of them.
  void Initialize(Application& app) override;
  void Uninitialize() override;

 private:
  InitFunction init_;
  ReleaseFunction release_;
};

}  // namespace Tessel
