/*
 * Wraps two timer engines, turning each Add into a task object that the engine's thread runs.
 * Relative tasks carry an interval in nanoseconds; absolute ones carry a deadline worked out here
 * from a calendar time. Both engines are shared with their threads, so stopping from a callback
 * can leave the engine alive until that thread ends.
 */
#include "tessel/foundation/thread/timer.h"

#include <cerrno>
#include <limits>

#include "thread/timer_impl.h"

namespace Tessel {

RelativeTimer::RelativeTimer(std::chrono::milliseconds idleTime)
    : impl_(std::make_shared<RelativeTimerImpl>(idleTime)) {}

RelativeTimer::~RelativeTimer() { impl_->Stop(); }

void RelativeTimer::Add(const std::string& name, std::function<void()> callback, int64_t intervalNs,
                        bool once, bool fixedRate) {
  impl_->Add(
      std::make_shared<RelativeTimerTask>(name, std::move(callback), intervalNs, once, fixedRate));
}

void RelativeTimer::Remove(const std::string& name) { impl_->Remove(name); }

void RelativeTimer::SetName(const std::string& name) { impl_->SetName(name); }

void RelativeTimer::Stop() { impl_->Stop(); }

AbsoluteTimer::AbsoluteTimer(std::chrono::milliseconds idleTime)
    : impl_(std::make_shared<AbsoluteTimerImpl>(idleTime)) {}

AbsoluteTimer::~AbsoluteTimer() { impl_->Stop(); }

bool AbsoluteTimer::Add(const std::string& name, std::function<void()> callback,
                        const std::tm& time) {
  constexpr int64_t kTicksPerSecond = 10000000;
  // mktime normalises the structure it is given, so it works on a copy.
  std::tm local = time;
  // -1 is also a valid time (one second before 1970); errno tells them apart.
  errno = 0;
  std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1) && errno != 0) return false;
  // Checked before multiplying, which would otherwise overflow: the upper limit is 922337203685
  // seconds.
  if (seconds > std::numeric_limits<int64_t>::max() / kTicksPerSecond ||
      seconds < std::numeric_limits<int64_t>::min() / kTicksPerSecond) {
    return false;
  }
  int64_t deadline = static_cast<int64_t>(seconds) * kTicksPerSecond;
  // A time already past is accepted and fires as soon as the thread reaches it.
  impl_->Add(std::make_shared<AbsoluteTimerTask>(name, std::move(callback), deadline));
  return true;
}

void AbsoluteTimer::Remove(const std::string& name) { impl_->Remove(name); }

void AbsoluteTimer::SetName(const std::string& name) { impl_->SetName(name); }

void AbsoluteTimer::Stop() { impl_->Stop(); }

}  // namespace Tessel
