/*
 * Lets only one instance of the application run, by holding a named event for the life of the
 * object. Initialize claims the name; a process that finds it taken signals the holder and
 * normally exits. In the holder a listener thread waits for such signals and runs the activate
 * handler. Handlers are copied under handlersLock_ and called without it, so they may set handlers
 * themselves.
 */
#include "tessel/application/sub_system/singleton_system.h"

#include <cstdlib>

#include "tessel/application/application.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/named_event.h"
#include "tessel/foundation/thread/thread_name.h"

namespace Tessel {

SingletonSystem::SingletonSystem() = default;

SingletonSystem::~SingletonSystem() { Uninitialize(); }

// An empty result means that single-instance mode is off or no name could be found. Without a
// configured name the path is used: "C:\Apps\Demo" becomes "Global\c:_apps_demo". Separators are
// replaced because Windows allows a backslash in such a name only after the namespace prefix.
std::string SingletonSystem::EventName(Configuration& config) {
  if (!config.GetBool("application.singleton", false)) return {};
  std::string name;
  if (config.Has("application.singletonname")) {
    name = config.GetString("application.singletonname", "");
  } else {
    name = config.GetString("application.path", "");
    for (char& c : name) {
      if (c == '\\' || c == '/') c = '_';
    }
  }
  if (name.empty()) return {};
  for (char& c : name) {
    // Only ASCII letters change, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "Global\\" + name;
}

void SingletonSystem::Initialize(Application& app) {
  const std::string name = EventName(app.Config());
  if (name.empty()) return;
  // Initialised again (a restart): the name is still ours.
  int32_t keeper = 0;
  if (!namedEvent_) namedEvent_ = NamedEvent::Create(name, &keeper);
  if (!namedEvent_) {
    if (keeper != 0) {
      std::shared_ptr<Process> process = Process::Find(keeper);
      TESSEL_LOG(2) << (process ? process->Name() : std::string("process")) << " (pid " << keeper
                    << "), started by an earlier instance, still runs and keeps " << name;
    }
    std::function<bool()> duplicate;
    {
      MutexLock lock(handlersLock_);
      duplicate = duplicateHandler_;
    }
    // Without a handler the duplicate leaves. A handler that returns false lets it go on without
    // the event, and KeepWhileRunning then returns false.
    const bool leave = duplicate ? duplicate() : true;
    // Must come before the exit, or the running instance would never hear of this start.
    NamedEvent::Signal(name);
    if (leave) {
      TESSEL_LOG(2) << "Another instance holds " << name << ": exiting";
      std::exit(kExitAlreadyRunning);
    }
    return;
  }
  MutexLock lock(handlersLock_);
  // The listener starts only if an activate handler is already set, so set it before Initialize.
  // An earlier listener must have been joined by Uninitialize, since assigning over a joinable
  // std::thread ends the process.
  if (activateHandler_) listener_ = std::thread([this] { Listen(); });
}

void SingletonSystem::Listen() {
  SetThreadName("SingletonSystem");
  while (namedEvent_->Wait()) {
    std::function<void()> activate;
    {
      MutexLock lock(handlersLock_);
      // Read anew for each signal, so a handler replaced later takes effect.
      activate = activateHandler_;
    }
    if (activate) activate();
  }
}

// Clears the handlers, then wakes and joins the listener. The join is outside the lock because
// Listen takes it, and the activate handler must not call this, as the thread would join itself.
// The event stays held, which is what lets a restart keep the name.
void SingletonSystem::Uninitialize() {
  {
    MutexLock lock(handlersLock_);
    duplicateHandler_ = nullptr;
    activateHandler_ = nullptr;
  }
  if (namedEvent_) namedEvent_->Interrupt();
  if (listener_.joinable()) listener_.join();
}

bool SingletonSystem::KeepWhileRunning(int32_t processId) {
  return namedEvent_ && namedEvent_->KeepWhileRunning(processId);
}

void SingletonSystem::SetDuplicateHandler(std::function<bool()> handler) {
  MutexLock lock(handlersLock_);
  duplicateHandler_ = std::move(handler);
}

void SingletonSystem::SetActivateHandler(std::function<void()> handler) {
  MutexLock lock(handlersLock_);
  activateHandler_ = std::move(handler);
}

}  // namespace Tessel
