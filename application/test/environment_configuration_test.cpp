/*
 * Exercises a read-only configuration that answers keys under "system." from the running machine
 * and its environment variables. Lookups are compared with what the system helpers report; an
 * unset variable counts as an absent key, but a missing home directory raises from the lookup
 * itself. The last test stacks it with an in-memory layer, where the lower priority number wins
 * and the two sets of names merge.
 */
#include "tessel/application/environment_configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tessel/foundation/config/layered_configuration.h"
#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/helpers.h"

namespace Tessel {
namespace {

TEST(EnvironmentConfiguration, AnswersSystemKeys) {
  EnvironmentConfiguration env;
  EXPECT_EQ(env.GetString("system.kernelname"), TEST_KERNEL_NAME);
  EXPECT_EQ(env.GetString("system.osarchitecture"), OsArchitecture());
  EXPECT_EQ(env.GetString("system.mac"), MacAddress());
  EXPECT_EQ(env.GetString("system.env.PATH"), getenv("PATH"));
  EXPECT_FALSE(env.Has("system.env.TESSEL_NO_SUCH_VARIABLE"));
  EXPECT_FALSE(env.Has("system.other"));
  EXPECT_FALSE(env.Has("System.mac"));  // keys are case-sensitive
  EXPECT_THROW(env.GetString("system.env.TESSEL_NO_SUCH_VARIABLE"), NotFoundException);
}

// The home directory comes from HOME, or USERPROFILE on Windows.
TEST(EnvironmentConfiguration, MissingHomeRaisesFromTheProvider) {
  const char* variable = TEST_HOME_VARIABLE;
  // Copied into a string before the variable is unset, since getenv's pointer need not survive a
  // change to the environment.
  const std::string home = getenv(variable) ? getenv(variable) : "";
  EnvironmentConfiguration env;
  {
    Testing::ScopedEnv unset(variable, std::nullopt);
    try {
      env.Has("system.homedir");
      ADD_FAILURE() << "no exception";
    } catch (const NotFoundException& e) {
      EXPECT_EQ(e.Message(), variable);
    }
  }
  // The variable is back once the scope ends, and the same object now answers, so the earlier
  // failure was not remembered.
  EXPECT_EQ(env.GetString("system.homedir"), home);
}

TEST(EnvironmentConfiguration, WritesAreNotImplemented) {
  EnvironmentConfiguration env;
  EXPECT_THROW(env.SetString("system.mac", "x"), NotImplementedException);
  EXPECT_THROW(env.Remove("system.mac"), NotImplementedException);
}

TEST(EnvironmentConfiguration, KeysJoinOtherLayersInALayeredConfiguration) {
  LayeredConfiguration layered;
  auto memory = std::make_shared<MemoryConfiguration>();
  memory->SetString("system.zzz", "1");
  memory->SetString("system.mac", "override");
  layered.Add(memory, true, -100);
  layered.Add(std::make_shared<EnvironmentConfiguration>(), false, 100);
  std::vector<std::string> names;
  layered.Keys("system", names);
  // The memory layer, at -100, lists first and sorted: mac before zzz although zzz was set first.
  // The environment's names follow without a second mac.
  EXPECT_EQ(names, (std::vector<std::string>{"mac", "zzz", "osname", "kernelname", "productname",
                                             "osversion", "osarchitecture", "homedir", "env"}));
  EXPECT_EQ(layered.GetString("system.mac"), "override");
  std::vector<std::string> top;
  layered.Keys(top);
  EXPECT_EQ(top, std::vector<std::string>{"system"});
}

}  // namespace
}  // namespace Tessel
