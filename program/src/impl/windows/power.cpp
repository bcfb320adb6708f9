// The Windows half of Power: GetSystemPowerStatus. Only what differs from
// the POSIX half lives here.
#include "impl/power_impl.h"
#include "impl/windows/power_status.h"

namespace Power::Impl {
namespace {

constexpr BYTE kUnknown = 255;

}  // namespace

State FromSystemStatus(const SYSTEM_POWER_STATUS& status) {
  State state;
  const bool flagsKnown = status.BatteryFlag != kUnknown;
  const bool noBattery = flagsKnown && (status.BatteryFlag & BATTERY_FLAG_NO_BATTERY);
  state.onBattery = status.ACLineStatus == AC_LINE_OFFLINE && !noBattery;
  state.charging = flagsKnown && (status.BatteryFlag & BATTERY_FLAG_CHARGING);
  if (status.BatteryLifePercent <= 100) state.percent = status.BatteryLifePercent;
  return state;
}

State ReadMachine() {
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) return State{};
  return FromSystemStatus(status);
}

}  // namespace Power::Impl
