#include "ssd_update.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tessel/application/sub_system/marlin_system.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/application/termination_signals.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

extern char** environ;

namespace {

constexpr const char* kFlasher = "UpgradeFW_SBFK6R9T.exe";
constexpr const char* kEvent = "kestrel_ssd_update";
constexpr const char* kAppIds[] = {SSDUPDATE_APPID_DEV, SSDUPDATE_APPID_TEST,
                                   SSDUPDATE_APPID_RELEASE};
constexpr const char* kResults[] = {"固件刷新成功", "固件刷新失敗", "未偵測到指定的SSD"};
// Spelled so on purpose: log readers search for this exact word.
constexpr const char* kUnknownResult = "unkown";
// Outside 0-2, so that it means "unkown" and reports nothing.
constexpr uint32_t kNoStatus = UINT32_MAX;

// Starts `<dir>/<flasher>` in `dir` with no arguments and nothing of ours
// but stdin, stdout and stderr, in a process group of its own, so that a
// terminal's Ctrl-C reaches us alone. 0, or the error that kept it from
// starting.
int StartFlasher(const std::string& dir, pid_t& pid) {
  std::string path = dir + "/" + kFlasher;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char* argv[] = {const_cast<char*>(kFlasher), nullptr};
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The exit status; a flasher killed by signal N counts as 128 + N. A status
// that cannot be read is never taken for success: it is kNoStatus.
uint32_t WaitForFlasher(pid_t pid) {
  int status = 0;
  pid_t rc;
  while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (rc != pid) {
    TESSEL_LOG(3) << "cannot read the exit status of " << kFlasher << " : " << std::strerror(errno);
    return kNoStatus;
  }
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  return kNoStatus;
}

}  // namespace

int SSDUpdate::RunMode() {
  std::string mode = Config().GetString("system.env.runmode", "release");
  Tessel::ToLower(mode);
  if (mode == "dev") return 0;
  if (mode == "test") return 1;
  return 2;
}

void SSDUpdate::OnAfterLoadConfiguration() {
  std::shared_ptr<Tessel::Configuration> internal = Config().Find("INTERNAL");
  internal->SetString("marlin.f1.id", kAppIds[RunMode()]);
  internal->SetString("marlin.f1.version", "1.0.0");
  internal->SetInt("marlin.f1.cachemax", 1);
  // Two flashers writing one drive at once is how firmware gets corrupted:
  // one copy per machine, wherever each is installed. A configuration file
  // may still turn this off.
  internal->SetString("application.singleton", "true");
  internal->SetString("application.singletonname", "SSDUpdate");
}

void SSDUpdate::KeepGuardWhileFlasherRuns(int pid) {
  if (Tessel::SingletonSystem::EventName(Config()).empty()) return;
  auto* guard = dynamic_cast<Tessel::SingletonSystem*>(GetApplicationSingleton());
  if (!guard || !guard->KeepWhileRunning(pid)) {
    TESSEL_LOG(2) << "cannot keep the single-instance name for " << kFlasher
                  << ": should this copy end before it, another copy could start a second one";
  }
}

int SSDUpdate::Main(const std::vector<std::string>&) {
  std::string commandLine = kFlasher;
  TESSEL_LOG(1) << "commline : " << commandLine;

  std::string dir = Config().GetString("application.dir");
  [[maybe_unused]] int ignored = chdir(dir.c_str());

  // A launcher may have left SIGCHLD ignored, and then the flasher's status
  // could never be read.
  signal(SIGCHLD, SIG_DFL);
  // Cutting a firmware write short can break the drive, and an outcome not
  // yet reported is lost: a request to terminate waits for both.
  deferredSignals_ = std::make_unique<Tessel::TerminationSignals>(
      [noted = std::make_shared<std::atomic<bool>>(false)](int signal) {
        if (noted->exchange(true)) return;
        const char* name = sigabbrev_np(signal);
        TESSEL_LOG(2) << "received signal " << signal << " (SIG" << (name ? name : "?")
                      << "), will exit once the flasher has finished";
      });

  pid_t pid = 0;
  int startError = StartFlasher(dir, pid);
  bool ok = startError == 0;
  if (ok) {
    KeepGuardWhileFlasherRuns(pid);
    uint32_t code = WaitForFlasher(pid);
    const char* meaning = code < 3 ? kResults[code] : kUnknownResult;
    TESSEL_LOG(1) << "return code : " << static_cast<unsigned long>(code) << " mean : " << meaning;
    if (code == 0 || code == 1) {
      Tessel::MarlinInstance* f1 = GetMarlinReport()->GetInstance("f1");
      Tessel::MarlinFields fields;
      f1->SetCommonFields(fields);
      fields["update_result"] = Json::Value(static_cast<int>(code));
      GetMarlinReport()->GetInstance("f1")->Report(kEvent, fields);
      GetMarlinReport()->GetInstance("f1")->Flush();
    }
  } else {
    TESSEL_LOG(3) << "cannot start " << kFlasher << " : " << std::strerror(startError);
  }
  TESSEL_LOG(1) << "commentResult : " << std::boolalpha << ok;
  // Whether the flasher ran, for Run's caller; the process status stays 0.
  return ok ? 1 : 0;
}
