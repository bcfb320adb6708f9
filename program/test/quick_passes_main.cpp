// SSDUpdate for end-to-end tests of updates: the same program, with each
// minute of "update.check_interval" lasting a fifth of a second.
#include <chrono>

#include "ssd_update.h"
#include "tessel/application/entry_point.h"
#include "tessel/application/sub_system/update_system.h"

int main(int argc, char** argv) {
  Tessel::UpdateSystem::SetMinuteForTesting(std::chrono::milliseconds(200));
  return Tessel::ApplicationMain<SSDUpdate>(argc, argv);
}
