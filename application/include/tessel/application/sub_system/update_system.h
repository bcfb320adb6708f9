// Keeps the application and its configured resources up to date through the
// update library: it checks every context at start, then on each pass of the
// "update.check_interval" (minutes) starts downloads, follows them and
// requests setups, and at the daily "update.excute_point" hour sets up a
// finished full package of the application. Idle without a check interval.
//
// Threading: the lifecycle on the main thread, the passes on the timer
// subsystem's threads; Setup and the handler setters from any thread. The
// handlers run on a pass's thread without the subsystem's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/sys/mutex.h"

namespace OrbiUpdate3 {
struct UpdateTarget;
class LibOrbiUpdate3;
}  // namespace OrbiUpdate3

namespace Tessel {

// One updatable thing: the application itself, or a resource.
struct UpdateContext {
  enum State : int32_t { Idle = 0, Downloading = 1, Complete = 2 };

  UpdateContext();
  ~UpdateContext();

  std::unique_ptr<OrbiUpdate3::UpdateTarget> target;
  std::string newVersion;
  bool delta = false;
  bool excludeFreeze = true;
  std::string srcInstallPath;
  State state = Idle;
};

// The check pass and the execute point run on the timer subsystem's two
// threads; they, Initialize, Uninitialize and Setup take turns on one lock,
// which is let go while a handler runs.
class UpdateSystem : public Component::Update, public Subsystem {
 public:
  UpdateSystem();
  ~UpdateSystem() override;

  const char* Name() const override { return "UpdateSystem"; }
  void Initialize(Application& app) override;
  // Releases the library; the contexts stay.
  void Uninitialize() override;
  // Checks every context once, then adds the timer tasks.
  void Start() override;
  void Stop() override;

  void SetResourceHandler(const ResourceHandler& handler) override;
  void SetCompleteHandler(const CompleteHandler& handler) override;
  bool Setup(const std::string& resourceTag) override;

  // Tests only: how long one minute of "update.check_interval" lasts, for
  // every update subsystem of the process.
  static void SetMinuteForTesting(std::chrono::nanoseconds minute);

 protected:
  using Library = OrbiUpdate3::LibOrbiUpdate3;
  using Lock = MutexLock;

  // Where tests put a scripted library and their own timers.
  virtual std::shared_ptr<Library> CreateLibrary();
  virtual Component::Timer* TimerComponent();

  void LoadUpdateContex(Application& app) TESSEL_REQUIRES(mutex_);
  void CheckTask();
  void ExecutePointTask();
  bool IsInProgress(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  bool CheckUpdate(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  bool DownloadUpdate(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  // Runs the handlers with `lock` (which holds mutex_) let go.
  void HandleProgress(UpdateContext& context, Lock& lock) TESSEL_REQUIRES(mutex_);
  bool Setup(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  void ReLoadContect(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  bool IsPackageReady(UpdateContext& context) TESSEL_REQUIRES(mutex_);
  // The next local time at `hour`:00:00 strictly after now.
  static std::tm NextTimeAtHour(int32_t hour);
  static std::tm NextTimeAtHour(int32_t hour, std::time_t now);

 private:
  // Setup through the component.
  bool SetupLocked(const std::string& resourceTag) TESSEL_REQUIRES(mutex_);

  // Guards the contexts, the library and the settings.
  Mutex mutex_;
  // Guards the handlers alone, so setting one never waits for a pass.
  Mutex handlerMutex_;

  uint32_t checkInterval_ TESSEL_GUARDED_BY(mutex_) = 0;
  int32_t executePoint_ TESSEL_GUARDED_BY(mutex_) = -1;
  std::shared_ptr<UpdateContext> software_ TESSEL_GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<UpdateContext>> resources_ TESSEL_GUARDED_BY(mutex_);
  ResourceHandler resourceHandler_ TESSEL_GUARDED_BY(handlerMutex_);
  CompleteHandler completeHandler_ TESSEL_GUARDED_BY(handlerMutex_);
  std::shared_ptr<Library> library_ TESSEL_GUARDED_BY(mutex_);

  Application* app_ TESSEL_GUARDED_BY(mutex_) = nullptr;
  // Between Start and Stop: timer tasks still due after Stop do nothing.
  std::atomic<bool> started_{false};
};

}  // namespace Tessel
