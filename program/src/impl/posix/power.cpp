// The POSIX half of Power: the kernel's power supply class in sysfs. Only
// what differs from the Windows half lives here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "impl/posix/power_supplies.h"
#include "impl/power_impl.h"

namespace Power::Impl {
namespace {

namespace fs = std::filesystem;

// Only the first line is read, without its newline. A file that is missing, unreadable or empty
// gives nullopt, so callers handle all three alike.
std::optional<std::string> Value(const fs::path& supply, const char* name) {
  std::ifstream file(supply / name);
  std::string value;
  if (!file || !std::getline(file, value)) return std::nullopt;
  return value;
}

std::optional<long long> Number(const fs::path& supply, const char* name) {
  const std::optional<std::string> text = Value(supply, name);
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    const long long number = std::stoll(*text, &used);
    // The number must reach the end of the line: "50" passes, while "50%" stops after 2 of 3
    // characters and counts as unknown, as does a negative value.
    return used == text->size() && number >= 0 ? std::optional<long long>(number) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

State ReadSupplies(const std::string& root) {
  bool battery = false;
  bool discharging = false;
  bool charging = false;
  bool externalKnown = false;
  bool externalOnline = false;
  long long now = 0;
  long long full = 0;
  bool energy = true;  // every battery says its energy or charge
  long long capacities = 0;
  int capacityCount = 0;
  std::error_code error;
  // Given the error code, a root that cannot be opened yields an empty range instead of throwing,
  // and the default State is returned.
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    const fs::path& supply = entry.path();
    const std::string type = Value(supply, "type").value_or("");
    if (type != "Battery") {
      if (const std::optional<long long> online = Number(supply, "online")) {
        externalKnown = true;
        externalOnline = externalOnline || *online != 0;
      }
      continue;
    }
    // An empty optional equals neither "Device" nor 0, so a battery without these files still
    // counts.
    if (Value(supply, "scope") == "Device" || Number(supply, "present") == 0) continue;
    battery = true;
    const std::string status = Value(supply, "status").value_or("");
    discharging = discharging || status == "Discharging";
    charging = charging || status == "Charging";
    std::optional<long long> left = Number(supply, "energy_now");
    std::optional<long long> most = Number(supply, "energy_full");
    // Both values are replaced together, so that an energy reading is never divided by a charge
    // reading of the same battery.
    if (!left || !most) {
      left = Number(supply, "charge_now");
      most = Number(supply, "charge_full");
    }
    if (left && most && *most > 0) {
      now += *left;
      full += *most;
    } else {
      // One battery without a usable pair rules out the sums for all, since they would leave its
      // share out.
      energy = false;
    }
    if (const std::optional<long long> capacity = Number(supply, "capacity")) {
      capacities += *capacity;
      ++capacityCount;
    }
  }
  State state;
  if (!battery) return state;
  state.onBattery = externalKnown ? !externalOnline : discharging;
  state.charging = charging;
  if (energy && full > 0) {
    // Batteries at 30 of 40 and 10 of 40 give 4000 / 80 = 50; a reading above full is capped at
    // 100.
    state.percent = static_cast<int>(std::min<long long>(100, now * 100 / full));
  } else if (capacityCount > 0) {
    state.percent = static_cast<int>(std::min<long long>(100, capacities / capacityCount));
  }
  return state;
}

State ReadMachine() { return ReadSupplies("/sys/class/power_supply"); }

}  // namespace Power::Impl
