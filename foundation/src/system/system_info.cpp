/*
 * Answers small questions about the machine and the process: a MAC address to stand for it, the
 * process id, and environment variables. The choice of adapter is kept apart from the listing, so
 * it can be run on any list.
 */
#include "tessel/foundation/system/system_info.h"

#include "system/impl/environment.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/string/format.h"
#include "tessel/sys/process.h"

namespace Tessel {

std::string ChooseMacAddress(const std::vector<NetworkAdapter>& adapters) {
  for (const auto& adapter : adapters) {
    if (!adapter.isEnabled || !adapter.isEthernet || adapter.isVirtual || adapter.isLoopback ||
        !adapter.mac)
      continue;
    std::string text;
    for (uint8_t byte : *adapter.mac) {
      if (!text.empty()) text += ':';
      Format(text, "%02?X", {byte});
    }
    // An address without bytes counts as none, and the search goes on to the next adapter.
    if (!text.empty()) return text;
  }
  return "00:00:00:00:00:00";
}

std::string MacAddress() { return ChooseMacAddress(NetworkAdapters()); }

int32_t CurrentProcessId() { return static_cast<int32_t>(Sys::CurrentProcessId()); }

std::string GetEnv(const std::string& name) {
  std::optional<std::string> value = Impl::FindEnv(name);
  // Only a missing variable throws.
  if (!value) TESSEL_THROW(NotFoundException, name);
  return *value;
}

bool HasEnv(const std::string& name) { return Impl::FindEnv(name).has_value(); }

}  // namespace Tessel
