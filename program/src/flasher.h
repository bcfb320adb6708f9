// The drive vendor's flasher as a child process: started from the
// installation directory with nothing of ours inherited, out of reach of the
// interrupt a terminal or console sends the program, and waited for without
// limit. What it must hold from its first instruction on is handed to it
// while it is held before that instruction.
//
//   Flasher flasher;
//   const Sys::Status started = flasher.Start(dir, "UpgradeFW_SBFK6R9T.exe",
//                                             [&](int32_t pid) { guard.KeepWhileRunning(pid); });
//   if (!started.Ok()) Log(started.Message());
//   const uint32_t code = flasher.Wait();
//
// Threading: one thread at a time.
// Errors: Start returns the system's code (errno, or a Win32 code on
// Windows), or permission_denied with the file and who else may change it
// when a privileged process (root; SYSTEM or an elevated administrator)
// would start a flasher that others than administrators may change; Wait
// logs why a status could not be read and returns kNoStatus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "tessel/sys/status.h"

class FlasherImpl;

class Flasher {
 public:
  // An exit code that could not be read; it is never taken for success.
  static constexpr uint32_t kNoStatus = UINT32_MAX;

  Flasher();
  ~Flasher();
  Flasher(const Flasher&) = delete;
  Flasher& operator=(const Flasher&) = delete;

  // Starts `dir`/`file` with `dir` as its current directory (this process's
  // stays as it is) and no arguments. On Windows it leaves the job this
  // process was started in, where the job allows that. `beforeItRuns`, when given, is called with
  // the new process's id while the process is held before the flasher's first instruction (Windows:
  // suspended; POSIX: not yet the flasher, waiting to exec it); it runs on once that returns.
  // Should this process end first, the flasher never runs. A privileged process starts nothing that
  // others may have changed: the flasher and `dir` must be owned by, and changeable only by,
  // SYSTEM, Administrators or this process's own user (root on POSIX).
  [[nodiscard]] Tessel::Sys::Status Start(
      const std::string& dir, const std::string& file,
      const std::function<void(int32_t processId)>& beforeItRuns = {});
  // The started flasher's process id.
  int32_t ProcessId() const;
  // Blocks until the flasher has ended; its exit code, or kNoStatus.
  uint32_t Wait();

 private:
  std::unique_ptr<FlasherImpl> impl_;
};

// A termination request as the log names it: "signal 15 (SIGTERM)", or on
// Windows "console event 0 (CTRL_C_EVENT)".
std::string TerminationRequestName(int request);
