/*
 * Answers configuration keys below "system." from the running machine. A fixed table maps names to
 * functions that are called at each lookup, so nothing is cached here, and "system.env." hands the
 * rest of the key to the environment. The source is read-only: setting, adding, removing and list
 * access all throw.
 */
#include "tessel/application/environment_configuration.h"

#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/system_info.h"

namespace Tessel {
namespace {

constexpr const char* kEnvPrefix = "system.env.";

using Provider = std::string (*)();

struct Key {
  const char* name;  // below "system."
  Provider provider;
};

const Key kKeys[] = {
    {"osname", OsName},       {"kernelname", OsKernelName},       {"productname", OsProductName},
    {"osversion", OsVersion}, {"osarchitecture", OsArchitecture}, {"homedir", HomeDirectory},
    {"mac", MacAddress},
};

}  // namespace

EnvironmentConfiguration::EnvironmentConfiguration() = default;
EnvironmentConfiguration::~EnvironmentConfiguration() = default;

bool EnvironmentConfiguration::GetRaw(const std::string& key, std::string& value) const {
  // The prefix is 11 characters long, so "system.env.PATH" looks up PATH. An unset variable counts
  // as a missing key, not as an empty value.
  if (key.compare(0, 11, kEnvPrefix) == 0) {
    std::string name = key.substr(11);
    if (!HasEnv(name)) return false;
    value = GetEnv(name);
    return true;
  }
  if (key.compare(0, 7, "system.") != 0) return false;
  for (const Key& k : kKeys) {
    // Compares everything after "system.", so the match is exact: "system.mac" is found,
    // "system.macs" is not.
    if (key.compare(7, std::string::npos, k.name) == 0) {
      value = k.provider();
      return true;
    }
  }
  return false;
}

void EnvironmentConfiguration::Enumerate(const std::string& key,
                                         std::vector<std::string>& names) const {
  // Lists one level at a time and appends to names without clearing it. The variables below
  // "system.env" are not listed.
  if (key.empty()) {
    names.push_back("system");
  } else if (key == "system") {
    for (const Key& k : kKeys) names.push_back(k.name);
    names.push_back("env");
  }
}

void EnvironmentConfiguration::SetRaw(const std::string&, const std::string&) {
  TESSEL_THROW(NotImplementedException, "");
}

bool EnvironmentConfiguration::GetRawList(const std::string&, std::vector<std::string>&) const {
  TESSEL_THROW(NotImplementedException, "");
}

void EnvironmentConfiguration::SetRawList(const std::string&, const std::vector<std::string>&) {
  TESSEL_THROW(NotImplementedException, "");
}

void EnvironmentConfiguration::AddRaw(const std::string&, const std::string&) {
  TESSEL_THROW(NotImplementedException, "");
}

void EnvironmentConfiguration::RemoveRaw(const std::string&) {
  TESSEL_THROW(NotImplementedException, "");
}

}  // namespace Tessel
