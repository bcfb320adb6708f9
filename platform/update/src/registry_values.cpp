/*
 * Looks up registry strings through a function the host supplies, held in one atomic pointer
 * shared by all calls. Each read loads that pointer once, so the null test and call use the same
 * reader.
 */
#include "registry_values.h"

#include <atomic>

#include "tessel/platform/orbi_update3.h"

namespace OrbiUpdate3 {
namespace {

std::atomic<RegistryReader> g_reader{nullptr};

}  // namespace

void SetLibOrbiUpdate3RegistryReader(RegistryReader reader) { g_reader = reader; }

std::string RegistryKeyOf(const std::string& name) { return "SOFTWARE\\corvid\\" + name; }

std::optional<std::string> ReadRegistryValue(const std::string& key, const std::string& value) {
  RegistryReader reader = g_reader.load();
  std::string data;
  if (!reader || !reader(key, value, data)) return std::nullopt;
  return data;
}

}  // namespace OrbiUpdate3
