// An alternate signal stack for the calling thread (POSIX; Windows has no
// signal stacks and reserves room on the overflowed stack instead).
//
// Threading: acts on the calling thread only.
#pragma once

namespace Tessel {

// Gives the calling thread a signal stack of its own, freed when the thread
// ends, so that a crash handler still runs after the thread overflowed its
// stack. A thread that already has one keeps it. Every thread the framework
// starts calls it (SetThreadName does).
void UseAlternateSignalStack();

}  // namespace Tessel
