// One relative and one absolute timer for the whole application.
//
// Threading: the lifecycle on the main thread; tasks may be added and
// removed from any thread, callbacks included (see RelativeTimer).
#pragma once

#include <memory>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/foundation/thread/timer.h"

namespace Tessel {

class TimerSystem : public Subsystem, public Component::Timer {
 public:
  const char* Name() const override { return "TimerSystem"; }
  void Initialize(Application& app) override;
  void Uninitialize() override {}
  void Stop() override;

  void AddRelative(const std::string& name, std::function<void()> callback, int64_t intervalNs,
                   bool once, bool fixedRate) override;
  bool AddAbsolute(const std::string& name, std::function<void()> callback,
                   const std::tm& time) override;
  void RemoveRelative(const std::string& name) override;
  void RemoveAbsolute(const std::string& name) override;

 private:
  std::unique_ptr<RelativeTimer> relative_;
  std::unique_ptr<AbsoluteTimer> absolute_;
};

}  // namespace Tessel
