// The POSIX half of Flasher: a child forked into a process group of its own
// that becomes the flasher (exec) once told to go, then waitpid. Only what
// differs from the Windows half lives here.
#include "flasher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>  // sigabbrev_np

#include "tessel/foundation/log.h"
#include "tessel/sys/posix.h"
#include "tessel/sys/trust.h"

extern char** environ;

class FlasherImpl {
 public:
  std::string file;
  pid_t pid = 0;
};

namespace {

// What the forked child needs, made before the fork: after it, the child
// may call only what is async-signal-safe (another thread may have held the
// allocator's lock at the fork).
struct Exec {
  const char* dir;
  const char* path;
  char* const* argv;
  sigset_t mask;  // the caller's, which the flasher starts with
  int go;         // one byte means go, end of file means never
  int failed;     // write end: errno of a failed chdir or exec; closed by exec
  long maxFd;
};

// Nothing of ours but stdin, stdout, stderr and `keep` goes along.
void CloseDescriptorsFrom3(int keep, long maxFd) {
  const unsigned first = 3;
  const unsigned kept = static_cast<unsigned>(keep);
  if ((kept <= first || close_range(first, kept - 1, 0) == 0) &&
      close_range(kept + 1, ~0U, 0) == 0) {
    return;
  }
  for (long fd = first; fd < maxFd; ++fd) {
    if (fd != keep) close(static_cast<int>(fd));
  }
}

[[noreturn]] void BecomeFlasher(const Exec& exec) {
  setpgid(0, 0);
  // Our handlers stay out of the child: the defaults until the exec, which
  // resets them anyway; what was ignored stays ignored, as through exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
        action.sa_handler != SIG_DFL) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      sigaction(sig, &action, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &exec.mask, nullptr);
  char go = 0;
  if (Tessel::Sys::RetryOnEintr([&] { return read(exec.go, &go, 1); }) != 1) _exit(127);
  int error = 0;
  if (chdir(exec.dir) != 0) {
    error = errno;
  } else {
    CloseDescriptorsFrom3(exec.failed, exec.maxFd);
    execve(exec.path, exec.argv, environ);
    error = errno;
  }
  [[maybe_unused]] ssize_t written = write(exec.failed, &error, sizeof error);
  _exit(127);
}

}  // namespace

Flasher::Flasher() : impl_(std::make_unique<FlasherImpl>()) {}

Flasher::~Flasher() = default;

// The flasher leads a process group of its own, so that a terminal's Ctrl-C
// reaches us alone. Until it is told to go it is a copy of this process
// waiting for a byte: should this process end first, the end of file it
// reads instead ends it, and the flasher never runs.
Tessel::Sys::Status Flasher::Start(const std::string& dir, const std::string& file,
                                   const std::function<void(int32_t processId)>& beforeItRuns) {
  // A launcher may have left SIGCHLD ignored, and then the flasher's status
  // could never be read.
  signal(SIGCHLD, SIG_DFL);
  impl_->file = file;
  const std::string path = dir + "/" + file;
  char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
  // What exec would refuse is refused before anything starts.
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Tessel::Sys::LastErrno();
  // Whoever else may change the flasher or its directory would decide what
  // runs as root.
  if (Tessel::Sys::IsPrivileged()) {
    if (Tessel::Sys::Status status = Tessel::Sys::CheckTrusted(path, dir + "/.."); !status.Ok()) {
      return status;
    }
  }
  // A socket pair for the go-ahead: a write to a child that is gone must not
  // raise SIGPIPE here.
  int goPair[2];
  int failedPipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goPair) != 0) {
    return Tessel::Sys::LastErrno();
  }
  Tessel::Sys::UniqueFd goRead(goPair[0]);
  Tessel::Sys::UniqueFd goWrite(goPair[1]);
  if (pipe2(failedPipe, O_CLOEXEC) != 0) return Tessel::Sys::LastErrno();
  Tessel::Sys::UniqueFd failedRead(failedPipe[0]);
  Tessel::Sys::UniqueFd failedWrite(failedPipe[1]);
  Exec exec{dir.c_str(),       path.c_str(),         argv, {}, goRead.Get(),
            failedWrite.Get(), sysconf(_SC_OPEN_MAX)};
  // No signal is handled in the child before its handlers are reset.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &exec.mask);
  const pid_t pid = fork();
  if (pid == 0) BecomeFlasher(exec);
  const std::error_code forkError = pid < 0 ? Tessel::Sys::LastErrno() : std::error_code();
  pthread_sigmask(SIG_SETMASK, &exec.mask, nullptr);
  if (forkError) return forkError;
  // As the child does: whichever comes first.
  setpgid(pid, pid);
  impl_->pid = pid;
  goRead.Reset();
  failedWrite.Reset();

  if (beforeItRuns) beforeItRuns(pid);
  const char go = 1;
  Tessel::Sys::RetryOnEintr([&] { return send(goWrite.Get(), &go, 1, MSG_NOSIGNAL); });
  goWrite.Reset();
  int childError = 0;
  const ssize_t n = Tessel::Sys::RetryOnEintr(
      [&] { return read(failedRead.Get(), &childError, sizeof childError); });
  if (n != static_cast<ssize_t>(sizeof childError)) return {};  // closed by the exec
  int status = 0;
  Tessel::Sys::RetryOnEintr([&] { return waitpid(pid, &status, 0); });
  impl_->pid = 0;
  return Tessel::Sys::ErrnoError(childError);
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
