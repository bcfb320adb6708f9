// The decision both halves share, and the stand-in that replaces them.
#include "power.h"

#include <atomic>

#include "impl/power_impl.h"

namespace Power {
namespace {

std::atomic<State (*)()> g_source{nullptr};

}  // namespace

State Read() {
  // Loaded once, so the null test and the call see the same pointer even if the source is changed
  // in between.
  State (*source)() = g_source.load();
  return source ? source() : Impl::ReadMachine();
}

void SetSourceForTesting(State (*source)()) { g_source = source; }

std::optional<std::string> WhyNotNow(const State& state, int minPercent) {
  // With a limit of 25, 24 is refused and 25 passes; an unknown charge of -1 passes too, though it
  // is below the limit.
  if (minPercent <= 0 || !state.onBattery || state.charging || state.percent < 0 ||
      state.percent >= minPercent) {
    return std::nullopt;
  }
  return "on battery with " + std::to_string(state.percent) + "% left, below power.minbattery (" +
         std::to_string(minPercent) + "%): connect the charger and run again";
}

}  // namespace Power
