// Process facts read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Tessel::Impl {

// This process's id.
pid_t SelfId();
// The target of /proc/<pid>/exe, without the " (deleted)" the system adds
// once the file was removed or replaced; empty when it cannot be read.
std::string ExecutablePath(pid_t pid);
// The basename of argv[0] from /proc/<pid>/cmdline; empty when unreadable.
std::string CommandName(pid_t pid);
// /proc/<pid>/comm: the start of the file name the process was started
// from, readable for every user's processes; empty when unreadable.
std::string KernelCommandName(pid_t pid);
bool ProcessExists(pid_t pid);
// When the process started, in clock ticks since boot: with its id, this
// names one process of this boot, whatever reuses the id later. None when
// no such process runs (an unreaped zombie has ended).
std::optional<uint64_t> StartTicks(pid_t pid);

}  // namespace Tessel::Impl
