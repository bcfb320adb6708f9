// A machine-wide named event: one process holds a name at a time and loses
// it when it ends, however it ends; any local process may signal the
// holder, and only the holder waits for those signals.
//
// A process of an unprivileged user cannot hold a name against a privileged
// one: privileged holders exclude each other where only they can, and pay
// no heed to a stranger's hold. On POSIX (privileged: root) that is a lock
// only root can take. On Windows (privileged: SYSTEM, or an elevated
// administrator) it is a private namespace bound to the Administrators
// group; an unprivileged holder's event is a Global\ one, which any user may
// create first (events need no privilege in the global namespace), and
// privileged and unprivileged holders do not see each other's names. A
// holder can keep its name taken for as long as a process it started runs,
// past its own end (on POSIX only a privileged one).
//
// Threading: Create and Signal from any thread; Wait on one thread at a
// time, Interrupt from any; KeepWhileRunning on the holder's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Tessel {

class NamedEventImpl;

class NamedEvent {
 public:
  // The event, held by this process; null when another process holds the
  // name (or it cannot be taken). When the name stays taken because a process
  // that an earlier holder kept it for still runs, `keeper` receives that
  // process's id (else 0).
  static std::unique_ptr<NamedEvent> Create(const std::string& name, int32_t* keeper = nullptr);
  // Signals the holder of `name`; false when nobody holds it.
  static bool Signal(const std::string& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Blocks until a signal arrives (true) or Interrupt is called (false).
  // Each signal is seen once.
  bool Wait();
  // Makes the current Wait, or else the next one, return false.
  void Interrupt();

  // Keeps the name taken, also once this holder has ended, for as long as
  // the process `processId` runs. False when this holder cannot (POSIX: it
  // is not privileged, or the machine's lock directory is unusable; Windows:
  // the process cannot be opened).
  bool KeepWhileRunning(int32_t processId);

 private:
  explicit NamedEvent(std::unique_ptr<NamedEventImpl> impl);

  std::unique_ptr<NamedEventImpl> impl_;
};

}  // namespace Tessel
