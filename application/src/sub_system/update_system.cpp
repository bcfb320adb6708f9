/*
 * Keeps the application and its separately versioned resources up to date through the update
 * library. Each has a context that moves from idle through downloading to complete, and a
 * repeating timer pass takes each one a step further: query and download, or follow the progress
 * and install. A second, daily timer can install a downloaded application package at a fixed hour.
 * The contexts and the library are guarded by mutex_, which is let go while a handler runs.
 * Initialize must come before Start, and Uninitialize only drops the library, after which the
 * steps do nothing.
 */
#include "tessel/application/sub_system/update_system.h"

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "tessel/application/application.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/system/local_time.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/platform/orbi_update3.h"
#include "tessel/sys/path.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using OrbiUpdate3::ErrorRes;

// The stage and status values that the library's progress is compared with. A status other than
// these two is logged as running.
constexpr int32_t kStageDownload = 1;
constexpr int32_t kStageSetup = 2;
constexpr int32_t kStatusSuccess = 1;
constexpr int32_t kStatusFail = 2;

// The length of a minute for the check interval. Start reads it once, so a change for testing must
// come before Start.
std::atomic<int64_t> g_minuteNs{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};

// A request with the context's target as its head, everything else zero.
template <typename Request>
Request RequestFor(const UpdateContext& context) {
  Request request;
  // The cast selects the base class's assignment: only the target part is overwritten, and the
  // request's own fields keep their initial values.
  static_cast<OrbiUpdate3::UpdateTarget&>(request) = *context.target;
  return request;
}

bool IsDirectory(const std::string& path) {
  // The error_code overload gives false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  return fs::is_directory(Sys::PathFromUtf8(path), ec);
}

// Lets go of the lock for as long as it lives.
class Unlocked {
 public:
  // The caller must hold the lock. The destructor takes it again even when a handler throws, so
  // the caller's own guard still finds it held.
  explicit Unlocked(MutexLock& lock) : lock_(lock) { lock_.Unlock(); }
  ~Unlocked() { lock_.Lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  MutexLock& lock_;
};

// The update library's settings, from the machine's registry.
bool ReadMachineValue(const std::string& key, const std::string& value, std::string& data) {
  // No framework exception reaches the library through this callback: a value that cannot be read
  // looks the same to it as one that is absent.
  try {
    RegistryKey registry(HKEY_LOCAL_MACHINE, key, true);
    if (!registry.Exists(value)) return false;
    data = registry.GetString(value);
    return true;
  } catch (const NotFoundException&) {
    return false;  // no such key, or not a string
  } catch (const FrameworkException& e) {
    TESSEL_LOG(2) << "cannot read " << value << " of HKEY_LOCAL_MACHINE\\" << key << ": "
                  << e.Message();
    return false;
  }
}

}  // namespace

UpdateContext::UpdateContext() : target(std::make_unique<OrbiUpdate3::UpdateTarget>()) {}
// Defined here, where UpdateTarget is a complete type, as the unique_ptr needs to delete it.
UpdateContext::~UpdateContext() = default;

UpdateSystem::UpdateSystem() {
  // Set in the constructor because LoadUpdateContex already asks the library for the key, version
  // and path under the registry key.
  OrbiUpdate3::SetLibOrbiUpdate3LogCallback(MlogHappened);
  OrbiUpdate3::SetLibOrbiUpdate3RegistryReader(ReadMachineValue);
}

UpdateSystem::~UpdateSystem() = default;

void UpdateSystem::SetMinuteForTesting(std::chrono::nanoseconds minute) {
  g_minuteNs = minute.count();
}

std::shared_ptr<UpdateSystem::Library> UpdateSystem::CreateLibrary() {
  return std::make_shared<Library>();
}

Component::Timer* UpdateSystem::TimerComponent() { return Application::GetTimer(); }

void UpdateSystem::Initialize(Application& app) {
  std::shared_ptr<Library> replaced;  // goes after the lock is let go
  Lock lock(mutex_);
  app_ = &app;
  LayeredConfiguration& config = app.Config();
  checkInterval_ = config.GetUInt("update.check_interval", 0);
  // An interval of 0 turns updating off: nothing is loaded and no library is created, and without
  // a library the queries, downloads and setups return false.
  if (checkInterval_ == 0) return;
  TESSEL_LOG(1) << "update check_interval " << checkInterval_ << " minutes";
  LoadUpdateContex(app);
  if (config.Has("update.excute_point")) {
    // Start uses only hours from 0 to 23, so -1 means no daily installation.
    executePoint_ = config.GetInt("update.excute_point", -1);
    TESSEL_LOG(1) << "update excute_point " << executePoint_ << " o'clock";
  }
  // The old library moves into a local declared before the lock. Locals are destroyed in reverse
  // order, so it goes after the mutex is free.
  replaced = std::exchange(library_, CreateLibrary());
}

// Builds the contexts; the caller holds mutex_. The sources differ in precedence: for the app key
// and the install path the configuration wins over the registry, while for the version the
// registry wins and the configuration is the fallback.
void UpdateSystem::LoadUpdateContex(Application& app) {
  LayeredConfiguration& config = app.Config();
  bool excludeFreeze = config.GetBool("update.excludeFreeze", true);
  std::string name = config.Has("update.name") ? config.GetString("update.name", "")
                                               : config.GetString("application.name");
  std::string registryKey = "SOFTWARE\\corvid\\" + name;
  std::string appKey = config.Has("orra.appid") ? config.GetString("orra.appid", "")
                                                : Library::GetAppKey(registryKey);
  std::string version = Library::GetAppVersion(registryKey);
  if (version.empty()) version = config.GetString("application.version");
  std::string installPath;
  if (config.Has("update.source")) {
    installPath = config.GetString("update.source", "");
  } else {
    installPath = Library::GetInstallPath(registryKey);
    if (installPath.empty()) installPath = config.GetString("application.dir");
  }
  // The key is part of every target, so without it neither the application nor the resources get a
  // context.
  if (appKey.empty()) {
    TESSEL_LOG(2) << "can't get orra id";
    return;
  }

  // Made anew on each Initialize, unlike the resource contexts below. A pass that is still running
  // keeps the old one alive through its own pointer.
  software_ = std::make_shared<UpdateContext>();
  *software_->target = {appKey, name, version, ""};
  software_->srcInstallPath = installPath;
  software_->excludeFreeze = excludeFreeze;
  TESSEL_LOG(1) << "update softeare orrakey: " << appKey << " name: " << name
                << " currentVersion: " << version << " _excludeFreeze: " << excludeFreeze
                << " srcInstallPath: " << installPath;

  std::vector<std::string> tags;
  config.Keys("update.resource", tags);
  // A resource without a directory or a version is skipped, and the rest are still loaded.
  for (const std::string& tag : tags) {
    std::string resourceVersion = config.GetString("update.resource." + tag + ".version", "");
    std::string source = config.GetString("update.resource." + tag + ".source", "");
    if (source.empty() || !IsDirectory(source)) {
      TESSEL_LOG(3) << "update.resource." << tag << ".source is not dir";
      continue;
    }
    if (resourceVersion.empty()) {
      TESSEL_LOG(3) << "update.resource." << tag << ".version is empty";
      continue;
    }
    auto context = std::make_shared<UpdateContext>();
    *context->target = {appKey, name, resourceVersion, tag};
    context->srcInstallPath = source;
    context->excludeFreeze = excludeFreeze;
    TESSEL_LOG(1) << "update resource orrakey: " << appKey << " name: " << name
                  << " resourceTag: " << tag << " currentVersion: " << resourceVersion
                  << " _excludeFreeze: " << excludeFreeze << " srcInstallPath: " << source;
    resources_.emplace(tag, context);  // one already there stays, with its state
  }
}

void UpdateSystem::Start() {
  int32_t executePoint;
  uint32_t checkInterval;
  {
    Lock lock(mutex_);
    started_ = true;
    // Only queries and logs: downloads begin on the passes.
    if (software_) CheckUpdate(*software_);
    for (const auto& [tag, context] : resources_) CheckUpdate(*context);
    // Copied so that the timer is called without mutex_, which both of its callbacks take.
    executePoint = executePoint_;
    checkInterval = checkInterval_;
  }
  Component::Timer* timer = TimerComponent();
  if (!timer) return;
  if (executePoint >= 0 && executePoint <= 23) {
    timer->AddAbsolute(
        "update_excute_point", [this] { ExecutePointTask(); }, NextTimeAtHour(executePoint));
  }
  if (checkInterval != 0) {
    // An interval beyond what the timer can count waits as long as it can.
    int64_t minute = g_minuteNs;
    // The division tests for overflow before multiplying. With real minutes the limit is
    // 153722867: a greater interval is cut to the largest int64_t, while 30 minutes give
    // 1800000000000 ns.
    int64_t interval = checkInterval > std::numeric_limits<int64_t>::max() / minute
                           ? std::numeric_limits<int64_t>::max()
                           : checkInterval * minute;
    // Repeats until Stop removes it by name.
    timer->AddRelative(
        "check", [this] { CheckTask(); }, interval, false, false);
  }
}

void UpdateSystem::Stop() {
  // Cleared before the timers are removed, so a task that starts in between sees it and returns.
  started_ = false;
  if (Component::Timer* timer = TimerComponent()) {
    timer->RemoveRelative("check");
    timer->RemoveAbsolute("update_excute_point");
  }
}

void UpdateSystem::Uninitialize() {
  std::shared_ptr<Library> released;  // goes after the lock is let go
  Lock lock(mutex_);
  // The contexts stay, with their state; only the library goes, and the methods that use it test
  // for null.
  released = std::move(library_);
}

void UpdateSystem::SetResourceHandler(const ResourceHandler& handler) {
  // A mutex of its own, so that setting a handler need not wait for a pass that holds mutex_
  // during library calls.
  MutexLock lock(handlerMutex_);
  resourceHandler_ = handler;
}

void UpdateSystem::SetCompleteHandler(const CompleteHandler& handler) {
  MutexLock lock(handlerMutex_);
  completeHandler_ = handler;
}

bool UpdateSystem::Setup(const std::string& resourceTag) {
  Lock lock(mutex_);
  return SetupLocked(resourceTag);
}

// The empty tag stands for the application itself; an unknown tag gives false. The caller holds
// mutex_, which lets ExecutePointTask use this without locking twice.
bool UpdateSystem::SetupLocked(const std::string& resourceTag) {
  if (resourceTag.empty()) return software_ && Setup(*software_);
  auto it = resources_.find(resourceTag);
  return it != resources_.end() && Setup(*it->second);
}

// One pass over all contexts. Each is either followed, when the library reports progress for it,
// or queried and, if there is an update, downloaded. A download begun here is first looked at on
// the next pass.
void UpdateSystem::CheckTask() {
  Lock lock(mutex_);
  if (!started_) return;
  // The contexts of this pass, held while a handler runs without the lock.
  std::vector<std::shared_ptr<UpdateContext>> contexts;
  if (software_) contexts.push_back(software_);
  for (const auto& [tag, context] : resources_) contexts.push_back(context);
  for (const auto& context : contexts) {
    // A finished context rests until ReLoadContect sees a new version in the configuration and
    // makes it idle again.
    if (context->state == UpdateContext::Complete) continue;
    if (IsInProgress(*context)) {
      // May let go of the mutex for a handler, so library_ can be null for the next context; the
      // methods called here check it each time.
      HandleProgress(*context, lock);
    } else if (CheckUpdate(*context)) {
      DownloadUpdate(*context);
    }
  }
}

void UpdateSystem::ExecutePointTask() {
  Lock lock(mutex_);
  if (!started_) return;
  // Only the application has a fixed hour; resources are installed by the passes alone.
  if (software_ && IsPackageReady(*software_)) SetupLocked("");
  int32_t hour = executePoint_;
  // The timer is called without mutex_, as in Start.
  lock.Unlock();
  if (Component::Timer* timer = TimerComponent()) {
    // Adds itself again for the next occurrence of the hour, whether or not anything was installed
    // this time.
    timer->AddAbsolute(
        "update_excute_point", [this] { ExecutePointTask(); }, NextTimeAtHour(hour));
  }
}

// A failed progress request counts as not in progress, so the pass queries the update and requests
// the download again.
bool UpdateSystem::IsInProgress(UpdateContext& context) {
  if (context.state != UpdateContext::Downloading || !library_) return false;
  OrbiUpdate3::ProgressRes progress;
  ErrorRes error;
  return library_->Progress(RequestFor<OrbiUpdate3::ProgressReq>(context), progress, error) &&
         (progress.stage == kStageDownload || progress.stage == kStageSetup);
}

// Asks the library for a newer version and returns whether it has one. On success it fills in
// delta and newVersion, which HandleProgress later relies on to choose the way of installing, so
// it must run before a download begins.
bool UpdateSystem::CheckUpdate(UpdateContext& context) {
  if (!library_) return false;
  const OrbiUpdate3::UpdateTarget& target = *context.target;
  OrbiUpdate3::QueryRes response;
  ErrorRes error;
  if (!library_->Query(RequestFor<OrbiUpdate3::QueryReq>(context), response, error)) {
    TESSEL_LOG(2) << target.name << "-" << target.resourceTag << " query update "
                  << " fail:" << error.code << " " << error.message << " mac:" << error.mac;
    return false;
  }
  context.delta = response.isDelta;
  context.newVersion = response.newVersion;
  TESSEL_LOG(1) << target.name << "-" << target.resourceTag << " has update "
                << " currentVersion" << response.currentVersion
                << " newVersion:" << context.newVersion << " desc " << response.desc
                << " mac:" << response.mac << " is delta:" << response.isDelta;
  return true;
}

bool UpdateSystem::DownloadUpdate(UpdateContext& context) {
  if (!library_) return false;
  const OrbiUpdate3::UpdateTarget& target = *context.target;
  auto request = RequestFor<OrbiUpdate3::DownloadReq>(context);
  request.excludeFreeze = context.excludeFreeze;
  OrbiUpdate3::DownloadRes response;
  ErrorRes error;
  if (!library_->DownLoad(request, response, error)) {
    TESSEL_LOG(2) << target.name << "-" << target.resourceTag << " download update "
                  << " fail:" << error.code << " " << error.message;
    return false;
  }
  TESSEL_LOG(1) << target.name << "-" << target.resourceTag << "start download "
                << " delta:" << response.isDelta << " in " << response.downloadPath;
  // Set only when the library accepted the request. After a refusal the state is unchanged, and
  // the next pass tries again from the query.
  context.state = UpdateContext::Downloading;
  return true;
}

// The analysis cannot follow a caller's lock let go and taken again here
// (Unlocked); callers are still checked to hold mutex_.
void UpdateSystem::HandleProgress(UpdateContext& context,
                                  Lock& lock) TESSEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!library_) return;
  OrbiUpdate3::ProgressRes progress;
  ErrorRes error;
  // Asked again, because IsInProgress returns only whether there is progress, not the stage,
  // status or file path needed here.
  if (!library_->Progress(RequestFor<OrbiUpdate3::ProgressReq>(context), progress, error)) return;
  const OrbiUpdate3::UpdateTarget& target = *context.target;
  // These flags drive everything below. A stage that is still running sets none of them and is
  // only logged.
  bool downloaded = progress.stage == kStageDownload && progress.status == kStatusSuccess;
  bool installed = progress.stage == kStageSetup && progress.status == kStatusSuccess;
  bool setupFailed = progress.stage == kStageSetup && progress.status == kStatusFail;
  TESSEL_LOG(1) << target.name << "-" << target.resourceTag << " delta: " << context.delta
                << (progress.stage == kStageSetup ? "setup" : "download")
                << (progress.status == kStatusSuccess ? "Success"
                    : progress.status == kStatusFail  ? "Fail"
                                                      : "Running");

  // The handlers get copies: the context may change while they run.
  std::string tag = target.resourceTag;
  std::string currentVersion = target.currentVersion;
  std::string newVersion = context.newVersion;
  // Reads the context when called, not when defined. It must therefore run before ReLoadContect,
  // which may overwrite the current version.
  auto logCompletion = [&] {
    TESSEL_LOG(1) << " name:" << target.name << " resource:" << target.resourceTag
                  << " delte:" << context.delta << " currentVersion" << target.currentVersion
                  << " newVersion:" << context.newVersion << " COMPLETE";
  };
  // Copies the handler under its own mutex and runs it with neither mutex held, so it may call
  // Setup or set handlers without a deadlock.
  auto complete = [&](bool delta) {
    CompleteHandler handler;
    {
      MutexLock guard(handlerMutex_);
      handler = completeHandler_;
    }
    if (handler) {
      Unlocked unlocked(lock);
      handler(tag, delta, progress.detail, currentVersion, newVersion);
    }
  };

  // A delta package goes straight to Setup when it has been downloaded and is not offered to the
  // resource handler. Only a full package takes the second branch.
  if (context.delta) {
    if (downloaded || setupFailed) {
      Setup(context);
    } else if (installed) {
      complete(true);
      context.state = UpdateContext::Complete;
      logCompletion();
      ReLoadContect(context);
    }
  } else if (downloaded) {
    const fs::path path = Sys::PathFromUtf8(context.srcInstallPath);
    std::string last = Sys::Utf8FromPath(path.filename());
    // A last part without a dot counts as a directory, and the package's file name is added:
    // "D:\maps" with the package "C:\tmp\maps.zip" gives "D:\maps\maps.zip". On a later look the
    // last part is "maps.zip", so nothing is added twice. "." and ".." contain dots but are
    // directories, hence the extra tests.
    if (last.find('.') == std::string::npos || last == "." || last == "..") {
      context.srcInstallPath =
          Sys::Utf8FromPath(path / Sys::PathFromUtf8(progress.filePath).filename());
    }
    ResourceHandler handler;
    {
      MutexLock guard(handlerMutex_);
      handler = resourceHandler_;
    }
    // True means the handler has dealt with the package itself, so the context is complete without
    // Setup. With no handler, or one that returns false, the library installs it.
    bool taken = false;
    if (handler) {
      Unlocked unlocked(lock);
      taken = handler(tag, progress.filePath, currentVersion, newVersion);
    }
    if (taken) {
      logCompletion();
      context.state = UpdateContext::Complete;
      ReLoadContect(context);
    } else {
      Setup(context);
    }
  } else if (installed) {
    complete(false);
    logCompletion();
    context.state = UpdateContext::Complete;
    // Comes after the state is set to Complete, since it may set it back to Idle; the other way
    // round the new version would never be looked at.
    ReLoadContect(context);
  }
  // A setup that failed is requested anew on each pass that sees it.
  if (setupFailed) Setup(context);
}

// Asks the library to install the downloaded package and returns whether the request was accepted,
// not whether the installation succeeded. The state is left alone: a context that is Downloading
// stays so, and later passes read the outcome from the progress.
bool UpdateSystem::Setup(UpdateContext& context) {
  if (!library_) return false;
  const OrbiUpdate3::UpdateTarget& target = *context.target;
  auto request = RequestFor<OrbiUpdate3::SetupReq>(context);
  request.excludeFreeze = context.excludeFreeze;
  // For a full package HandleProgress may have extended this path with the package's file name.
  request.installPath = context.srcInstallPath;
  OrbiUpdate3::SetupRes response;
  ErrorRes error;
  bool ok = library_->Setup(request, response, error);
  if (ok) {
    TESSEL_LOG(1) << target.name << "-" << target.resourceTag << "setup delta: " << context.delta
                  << " installPath: " << request.installPath
                  << " excludeFreeze: " << request.excludeFreeze;
  } else {
    TESSEL_LOG(2) << target.name << "-" << target.resourceTag << " setup delta: " << context.delta
                  << " installPath: " << request.installPath
                  << " excludeFreeze: " << request.excludeFreeze << " fail :" << error.message
                  << " :" << error.code;
  }
  return ok;
}

// Takes up a version and source that changed in the configuration since the context was loaded,
// for instance through a handler that has just run. If the directory or version is missing, the
// context is left as it was.
void UpdateSystem::ReLoadContect(UpdateContext& context) {
  OrbiUpdate3::UpdateTarget& target = *context.target;
  const std::string& tag = target.resourceTag;
  LayeredConfiguration& config = app_->Config();
  std::string version = config.GetString("update.resource." + tag + ".version", "");
  std::string source = config.GetString("update.resource." + tag + ".source", "");
  if (source.empty() || !IsDirectory(source)) {
    TESSEL_LOG(3) << "update.resource." << tag << ".source is not dir";
    return;
  }
  if (version.empty()) {
    TESSEL_LOG(3) << "update.resource." << tag << ".version is empty";
    return;
  }
  // The same version leaves the context complete, so it is not queried again. A change, say from
  // 1.0 to 1.1, makes it idle, and the next pass looks for anything newer than 1.1.
  if (version == target.currentVersion) return;
  target.currentVersion = version;
  context.srcInstallPath = source;
  context.state = UpdateContext::Idle;
  TESSEL_LOG(1) << "reload update resource orrakey: " << target.appKey << " name: " << target.name
                << " resourceTag: " << tag << " currentVersion: " << version
                << " _excludeFreeze: " << context.excludeFreeze << " srcInstallPath: " << source;
}

// True only for a full package whose download has succeeded and whose setup has not begun. Delta
// packages are left to the passes.
bool UpdateSystem::IsPackageReady(UpdateContext& context) {
  if (!library_) return false;
  OrbiUpdate3::ProgressRes progress;
  ErrorRes error;
  return library_->Progress(RequestFor<OrbiUpdate3::ProgressReq>(context), progress, error) &&
         !context.delta && progress.stage == kStageDownload && progress.status == kStatusSuccess;
}

std::tm UpdateSystem::NextTimeAtHour(int32_t hour) {
  return NextTimeAtHour(hour, std::time(nullptr));
}

// The next local time at the full hour, strictly after now. For hour 3, 02:30 gives today at
// 03:00, while 03:00:00 exactly gives tomorrow, so a task that runs on the hour does not set
// itself for the same moment again.
std::tm UpdateSystem::NextTimeAtHour(int32_t hour, std::time_t now) {
  std::tm at = LocalTime(now);
  at.tm_hour = hour;
  at.tm_min = 0;
  at.tm_sec = 0;
  // A negative value makes mktime work out whether daylight saving applies at that time, instead
  // of keeping the setting that applies now.
  at.tm_isdst = -1;
  std::time_t when = std::mktime(&at);
  if (when <= now) {
    // A calendar day on, so that the hour holds across a daylight-saving change.
    at.tm_mday += 1;
    // Set again because mktime normalises its argument: an hour skipped by a clock change today
    // may have been moved. It also carries the day over, so 32 January becomes 1 February.
    at.tm_hour = hour;
    at.tm_min = 0;
    at.tm_sec = 0;
    at.tm_isdst = -1;
    when = std::mktime(&at);
  }
  return LocalTime(when);
}

}  // namespace Tessel
