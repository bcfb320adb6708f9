// The POSIX half of the test support's child processes: posix_spawn and
// pipes.
#include "tessel/testing/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tessel/testing/temp_dir.h"

extern char** environ;

namespace Tessel::Testing {

// Merges the environment, starts the child with stdout and stderr on pipes, collects both until
// they end or the limit passes, then reaps the child and fills the result. If a pipe cannot be
// made, the default result comes back and nothing was started.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env,
                     const std::string& workingDir, std::function<void(pid_t)> whileRunning,
                     std::chrono::seconds limit, const ChildStart& start) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // A name in `env` drops the inherited entry, whether it brings a new value or, as nullopt,
    // just removes the variable.
    if (!env.count(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  // Another user must be able to read the sanitizer's suppressions, which
  // may lie in a build tree only this one can reach: a copy anyone may read.
  std::optional<TempDir> readable;
  for (std::string& entry : environment) {
    const std::string key = "suppressions=";
    const size_t at = entry.rfind("TSAN_OPTIONS=", 0) == 0 ? entry.find(key) : std::string::npos;
    if (!start.user || at == std::string::npos) continue;
    readable.emplace();
    std::filesystem::permissions(readable->path(), std::filesystem::perms(0755));
    // For "TSAN_OPTIONS=suppressions=/b/t.supp:x=1", `at` is 13, `from` 26 and `to` 35, so only
    // "/b/t.supp" is replaced. Without a colon `to` is npos and the path runs to the end of the
    // entry.
    const size_t from = at + key.size();
    const size_t to = entry.find(':', from);
    const std::filesystem::path copy = *readable / "tsan.supp";
    std::error_code error;
    std::filesystem::copy_file(entry.substr(from, to == std::string::npos ? to : to - from), copy,
                               error);
    std::filesystem::permissions(copy, std::filesystem::perms(0644), error);
    entry.replace(from, to == std::string::npos ? to : to - from, copy.string());
  }
  // The pointers lead into `program`, `args` and `environment`, which must stay unchanged until
  // the exec. Building the arrays before the fork spares the child allocations, which could hang
  // if another thread held the heap's lock at that moment.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  ChildResult result;
  // Close-on-exec keeps these four descriptors out of the new program; the copies that dup2 makes
  // on 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(127);
    // An ignored signal stays ignored across execve, whereas a handler would be reset.
    for (int sig : start.ignoredSignals) signal(sig, SIG_IGN);
    if (start.ownProcessGroup && setpgid(0, 0) != 0) _exit(127);
    // The user comes last: once setuid has given up root, the groups could no longer be changed.
    if (start.user &&
        (setgroups(0, nullptr) != 0 || setgid(*start.user) != 0 || setuid(*start.user) != 0))
      _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Also here, so that the group exists before whileRunning may signal it.
  if (start.ownProcessGroup) setpgid(pid, pid);
  // The parent's write ends must go, or the reads below would never see the end of the output.
  close(out[1]);
  close(err[1]);
  std::thread helper;
  if (whileRunning) helper = std::thread(whileRunning, pid);

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left is cut to 0 and counts as timed out.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll starts over with the time left worked out afresh.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      // Both pipes are served in one loop, so a child that fills one while the other is silent
      // does not block. A hangup still reads what is buffered; 0 or an error retires the pipe, and
      // poll skips its fd of -1.
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  rusage usage{};
  // Reaps the child and yields the usage of this child alone; Linux gives ru_maxrss in kilobytes.
  wait4(pid, &status, 0, &usage);
  result.maxRssKb = usage.ru_maxrss;
  if (helper.joinable()) helper.join();
  // Only one of the two holds, so the other field keeps its default; a child killed at the
  // deadline shows SIGKILL in `signal`.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool KillProcess(pid_t pid) { return kill(pid, SIGKILL) == 0; }

// True means that the signal was sent, not that the process has ended.
bool RequestTermination(pid_t pid, Termination how) {
  const int signal = how == Termination::kInterrupt ? SIGINT
                     : how == Termination::kBreak   ? SIGQUIT
                                                    : SIGTERM;
  return kill(pid, signal) == 0;
}

}  // namespace Tessel::Testing
