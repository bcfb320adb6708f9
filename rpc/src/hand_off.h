// The two waits on a call's path, a handler thread's for the next request
// and a caller's for its answer, first watch this long without sleeping. A
// round trip on one machine takes some tens of microseconds, so a burst of
// calls finds both sides awake; a thread woken from sleep would add about as
// much again at each of the two hand-offs.
#pragma once

#include <chrono>

namespace Tessel::Rpc {

constexpr std::chrono::microseconds kHandOffSpin{100};

}  // namespace Tessel::Rpc
