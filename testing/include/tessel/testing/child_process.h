// Runs a program as a child process and collects what it printed and how it
// ended; a child that outlives the time limit is killed.
//
// Threading: any thread; each call runs its own child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Tessel::Testing {

struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit normally
  int signal = 0;     // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // its peak resident set
};

// How the child starts, as some launchers start programs.
struct ChildStart {
  std::vector<int> ignoredSignals;  // left ignored across the exec
  bool ownProcessGroup = false;     // leads a process group of its own
  std::optional<uint32_t> user;     // runs as this user and group id (needs root; POSIX)
  uintptr_t job = 0;                // starts in this job object, a HANDLE (Windows)
};

// `env` adds or replaces variables; a nullopt value removes one.
// `whileRunning` runs on its own thread with the child's pid.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::string& workingDir = "",
                     std::function<void(pid_t)> whileRunning = {},
                     std::chrono::seconds limit = std::chrono::seconds(60),
                     const ChildStart& start = {});

// Ends a running process at once (SIGKILL; TerminateProcess on Windows).
bool KillProcess(pid_t pid);

// A request to end that a program may handle: on POSIX the signal, on
// Windows the console event, run in the process the way the console host
// delivers it (a thread on the system's control routine).
enum class Termination {
  kInterrupt,  // SIGINT; Ctrl-C
  kBreak,      // SIGQUIT; Ctrl-Break
  kTerminate,  // SIGTERM; the console window closed
};
// False when the request could not be delivered.
bool RequestTermination(pid_t pid, Termination how = Termination::kTerminate);

}  // namespace Tessel::Testing
