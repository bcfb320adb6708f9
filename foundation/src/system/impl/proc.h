// Process facts read from /proc.
#pragma once

#include <sys/types.h>

#include <string>

namespace Tessel::Impl {

// This process's id.
pid_t SelfId();
// The target of /proc/<pid>/exe; empty when it cannot be read.
std::string ExecutablePath(pid_t pid);
// The basename of argv[0] from /proc/<pid>/cmdline; empty when unreadable.
std::string CommandName(pid_t pid);
bool ProcessExists(pid_t pid);

}  // namespace Tessel::Impl
