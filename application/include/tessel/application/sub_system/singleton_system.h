// Keeps a second copy of the application from running, when
// "application.singleton" is true: the machine-wide name is
// "application.singletonname", or "application.path" with its separators
// replaced by "_", lower-cased. A second copy signals the first and ends
// with kExitAlreadyRunning; so does a copy that finds a process the first
// kept the name for (KeepWhileRunning) still running. A copy of an
// unprivileged user cannot take the name from a privileged one (root;
// SYSTEM or an elevated administrator): see NamedEvent.
//
// Threading: the subsystem calls and KeepWhileRunning on the main thread;
// the handlers may be set from any thread. The activate handler runs on the
// guard's own listener thread when a second copy signals, without the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tessel/application/component.h"
#include "tessel/application/subsystem.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

class NamedEvent;
class Configuration;

// The status of a second instance: 1025 on Windows; 75 (EX_TEMPFAIL) where
// an exit status has 8 bits. The build chooses it.
inline constexpr int kExitAlreadyRunning = TESSEL_EXIT_ALREADY_RUNNING;

class SingletonSystem : public Component::ApplicationSingleton, public Subsystem {
 public:
  SingletonSystem();
  ~SingletonSystem() override;

  const char* Name() const override { return "SingletonSystem"; }
  void Initialize(Application& app) override;
  // Ends the listener; the name stays held until the process ends.
  void Uninitialize() override;

  void SetDuplicateHandler(std::function<bool()> handler) override;
  void SetActivateHandler(std::function<void()> handler) override;

  // Keeps the name taken for later copies, also once this one has ended, for
  // as long as the process `processId` (one this copy started) runs. False
  // when the guard is off or cannot keep it (on POSIX: this process is not
  // root). Main thread only.
  bool KeepWhileRunning(int32_t processId);

  // The machine-wide name the configuration asks for; empty when the guard
  // is off.
  static std::string EventName(Configuration& config);

 private:
  void Listen();

  Mutex handlersLock_;
  std::function<bool()> duplicateHandler_ TESSEL_GUARDED_BY(handlersLock_);
  std::function<void()> activateHandler_ TESSEL_GUARDED_BY(handlersLock_);
  std::thread listener_;  // the main thread's
  std::unique_ptr<NamedEvent> namedEvent_;
};

}  // namespace Tessel
