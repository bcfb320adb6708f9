// SSDUpdate for end-to-end tests of the battery check: the same program, on
// the power the environment variable STAND_IN_POWER describes: "battery N"
// (discharging, N% left), "charging N" or "mains".
#include <cstdlib>
#include <string>

#include "power.h"
#include "ssd_update.h"
#include "tessel/application/entry_point.h"

namespace {

Power::State FromEnvironment() {
  const char* text = std::getenv("STAND_IN_POWER");
  const std::string power = text ? text : "mains";
  Power::State state;
  const size_t space = power.find(' ');
  const std::string kind = power.substr(0, space);
  if (space != std::string::npos) state.percent = std::atoi(power.c_str() + space + 1);
  state.onBattery = kind != "mains";
  state.charging = kind == "charging";
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  Power::SetSourceForTesting(FromEnvironment);
  return Tessel::ApplicationMain<SSDUpdate>(argc, argv);
}
