// The POSIX half of Flasher: posix_spawn into a process group of its own,
// then waitpid. Only what differs from the Windows half lives here.
#include "flasher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>  // sigabbrev_np

#include "tessel/foundation/log.h"
#include "tessel/sys/posix.h"

extern char** environ;

class FlasherImpl {
 public:
  std::string file;
  pid_t pid = 0;
};

Flasher::Flasher() : impl_(std::make_unique<FlasherImpl>()) {}

Flasher::~Flasher() = default;

// Nothing of ours but stdin, stdout and stderr goes along, and the flasher
// leads a process group of its own, so that a terminal's Ctrl-C reaches us
// alone.
std::error_code Flasher::Start(const std::string& dir, const std::string& file) {
  [[maybe_unused]] int ignored = chdir(dir.c_str());
  // A launcher may have left SIGCHLD ignored, and then the flasher's status
  // could never be read.
  signal(SIGCHLD, SIG_DFL);
  impl_->file = file;
  std::string path = dir + "/" + file;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
  int rc = posix_spawn(&impl_->pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return Tessel::Sys::ErrnoError(rc);
}

int32_t Flasher::ProcessId() const { return impl_->pid; }

// A flasher killed by signal N counts as 128 + N.
uint32_t Flasher::Wait() {
  int status = 0;
  const pid_t rc = Tessel::Sys::RetryOnEintr([&] { return waitpid(impl_->pid, &status, 0); });
  if (rc != impl_->pid) {
    TESSEL_LOG(3) << "cannot read the exit status of " << impl_->file << " : "
                  << Tessel::Sys::LastErrno().message();
    return kNoStatus;
  }
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  return kNoStatus;
}

std::string TerminationRequestName(int request) {
  const char* name = sigabbrev_np(request);
  return "signal " + std::to_string(request) + " (SIG" + (name ? name : "?") + ")";
}
