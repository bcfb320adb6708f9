/*
 * Offers two timers behind one interface, one for intervals and one for calendar times. Both are
 * created by Initialize; before that, additions and removals do nothing.
 */
#include "tessel/application/sub_system/timer_system.h"

namespace Tessel {

void TimerSystem::Initialize(Application&) {
  relative_ = std::make_unique<RelativeTimer>();
  relative_->SetName("TimerSystem-relative");
  absolute_ = std::make_unique<AbsoluteTimer>();
  absolute_->SetName("TimerSystem-absolute");
}

// Stops the timers but keeps the objects, so later calls still reach them rather than a null
// pointer.
void TimerSystem::Stop() {
  if (relative_) relative_->Stop();
  if (absolute_) absolute_->Stop();
}

void TimerSystem::AddRelative(const std::string& name, std::function<void()> callback,
                              int64_t intervalNs, bool once, bool fixedRate) {
  if (relative_) relative_->Add(name, std::move(callback), intervalNs, once, fixedRate);
}

// False when the timer does not exist yet or refuses the entry.
bool TimerSystem::AddAbsolute(const std::string& name, std::function<void()> callback,
                              const std::tm& time) {
  return absolute_ && absolute_->Add(name, std::move(callback), time);
}

void TimerSystem::RemoveRelative(const std::string& name) {
  if (relative_) relative_->Remove(name);
}

void TimerSystem::RemoveAbsolute(const std::string& name) {
  if (absolute_) absolute_->Remove(name);
}

}  // namespace Tessel
