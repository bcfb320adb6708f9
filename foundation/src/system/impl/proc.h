// Facts about running processes, by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tessel::Impl {

// The full path of the process's executable; empty when it cannot be read.
// A program removed or replaced on disk while it runs keeps its path.
std::string ExecutablePath(int32_t pid);
// The process's own name for itself (the file name of what it was started
// as); empty when unreadable.
std::string CommandName(int32_t pid);
// What the system itself records as the process's name, readable for every
// user's processes (Linux keeps only its first 15 bytes); empty when
// unreadable.
std::string KernelCommandName(int32_t pid);
bool ProcessExists(int32_t pid);
// When the process started, in the system's own units: with its id, this
// names one process, whatever reuses the id later. None when no such
// process runs (one that has ended but not yet been reaped counts as gone).
std::optional<uint64_t> StartTicks(int32_t pid);

}  // namespace Tessel::Impl
