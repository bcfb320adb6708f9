// What system information means on Windows: the kernel's version, the
// registry's product name, USERPROFILE, the IP Helper API's adapters.
#include "tessel/foundation/system/system_info.h"

#include <gtest/gtest.h>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/system/console_user_impersonation.h"
#include "tessel/testing/helpers.h"

namespace Tessel {
namespace {

using Testing::ScopedEnv;

TEST(SystemInfo, OperatingSystemFacts) {
  EXPECT_EQ(OsKernelName(), "Windows NT");
  EXPECT_EQ(OsArchitecture(), "X64");  // this is an x86-64 build
  const std::string version = OsVersion();
  EXPECT_EQ(version.rfind("10.0 (Build ", 0), 0u) << version;  // the prefix is set to Windows 10
  EXPECT_EQ(OsName(), "Windows 10");
  EXPECT_FALSE(OsProductName().empty());
}

TEST(SystemInfo, HomeDirectoryIsTheUserProfile) {
  {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\someone");
    EXPECT_EQ(HomeDirectory(), "C:\\Users\\someone");
  }
  ScopedEnv none("USERPROFILE", std::nullopt);
  try {
    HomeDirectory();
    FAIL();
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.Message(), "USERPROFILE");
  }
}

TEST(NetworkAdapters, TheSystemListsAdaptersWithTheirKind) {
  const std::vector<NetworkAdapter> adapters = NetworkAdapters();
  ASSERT_FALSE(adapters.empty());
  for (const NetworkAdapter& adapter : adapters) {
    EXPECT_EQ(adapter.id.front(), '{') << adapter.id;  // the connection's GUID
    EXPECT_FALSE(adapter.isWireless && adapter.isEthernet) << adapter.name;
    EXPECT_EQ(ChooseMacAddress({adapter}).size(), 17u);
  }
}

TEST(ConsoleUser, ImpersonationRevertsOrFailsQuietly) {
  ConsoleUserImpersonation impersonation;
  // Without a console session (a service, or Wine) nothing happens at all.
  if (!impersonation.Active()) GTEST_SKIP() << "no console session's token to act with";
  impersonation.Revert();
  EXPECT_FALSE(impersonation.Active());
}

}  // namespace
}  // namespace Tessel
