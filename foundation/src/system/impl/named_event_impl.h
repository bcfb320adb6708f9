// The named event on Linux. Every holder binds an abstract Unix socket named
// after the event: the system frees it when the holder ends, a signal is a
// connection, and only the holder accepts. Any user may bind such a name, so
// a privileged (root) holder also takes an flock on a file in a directory
// only root may write: among privileged processes that lock decides, and a
// socket name bound by a stranger is ignored. Beside the lock, a file every
// user may read lists the holder and the processes it keeps the name for, by
// id and start time, so that the name outlives a holder whose child runs on.
//
// (A Windows half holds a Global\ event with a DACL, and keeps it for a child
// by duplicating the event's handle into that process.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tessel {

class NamedEventImpl {
 public:
  // Null when the name is taken (or cannot be); `keeper` as in
  // NamedEvent::Create.
  static std::unique_ptr<NamedEventImpl> Take(const std::string& name, int32_t* keeper);
  static bool Signal(const std::string& name);

  ~NamedEventImpl();
  NamedEventImpl(const NamedEventImpl&) = delete;
  NamedEventImpl& operator=(const NamedEventImpl&) = delete;

  bool Wait();
  void Interrupt();
  bool KeepWhileRunning(pid_t pid);

  // One line of the list beside the lock.
  struct Keeper {
    bool kept = false;  // false: the holder itself
    pid_t pid = 0;
    uint64_t startTicks = 0;
  };

 private:
  NamedEventImpl(int listener, int lock, std::string files);

  int listener_;  // -1 when a stranger has the socket name
  int lock_;      // -1 unless this holder is privileged
  int interrupt_;
  std::string files_;  // the lock's and the list's path, without ".lock" or ".keepers"
  std::vector<Keeper> keepers_;
};

}  // namespace Tessel
