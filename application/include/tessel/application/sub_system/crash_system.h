// Hands the crash reporter the application's identity, where to write
// reports and which log to attach. Idle without "orra.appid".
//
// Threading: the lifecycle on the main thread; a report is written on the
// thread that crashed.
#pragma once

#include <string>

#include "tessel/application/subsystem.h"

namespace Tessel {

class CrashSystem : public Subsystem {
 public:
  const char* Name() const override { return "CrashSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override {}
  // With crash.test true, crashes the process on purpose to try the reporter.
  void Start() override;

  // "<application.name> crashed"; what the reporter adds to a report.
  static const char16_t* OnCrashCallback();

 private:
  bool crashTest_ = false;
};

}  // namespace Tessel
