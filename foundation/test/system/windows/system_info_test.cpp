// What system information means on Windows: the kernel's version, the
// registry's product name, USERPROFILE, the IP Helper API's adapters.
#include "tessel/foundation/system/system_info.h"

#include <gtest/gtest.h>

#include "system/impl/windows/windows_name.h"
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
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version.rfind("10.0 (Build ", 0), 0u) << version;  // the prefix is set to Windows 10
  EXPECT_EQ(OsName(), "Windows 10");
  EXPECT_FALSE(OsProductName().empty());
}

TEST(SystemInfo, EachReleaseHasItsName) {
  struct Case {
    unsigned major, minor, build;
    bool workstation;
    // The version of the shell's file, or empty when there is none to go by.
    std::optional<Impl::FileVersion> shell;
    const char* name;
  };
  // Windows may report 6.2 to a program on a later release. With the shell at 6.3 the name is
  // built from the shell's numbers, "Windows 6.3"; without it, 6.2 stays "Windows 8".
  const Impl::FileVersion shell81{6, 3, 9600, 0};
  // Windows 10 and 11 both call themselves 10.0, so the build decides: 21999 is still 10 and 22000
  // is 11. The workstation flag picks between client and server names for the same numbers.
  for (const Case& c : {
           Case{5, 1, 2600, true, {}, "Windows XP"},
           Case{6, 1, 7601, true, {}, "Windows 7"},
           Case{6, 1, 7601, false, {}, "Windows Server 2008 R2"},
           Case{6, 2, 9200, true, {}, "Windows 8"},
           Case{6, 2, 9200, true, shell81, "Windows 6.3"},
           Case{10, 0, 19045, true, {}, "Windows 10"},
           Case{10, 0, 21999, true, {}, "Windows 10"},
           Case{10, 0, 22000, true, {}, "Windows 11"},
           Case{10, 0, 26100, true, {}, "Windows 11"},
           Case{10, 0, 26100, false, {}, "Windows Server 2016"},
           Case{11, 0, 30000, true, {}, "Unknown"},
       }) {
    EXPECT_EQ(Impl::WindowsName(c.major, c.minor, c.build, c.workstation, [&] { return c.shell; }),
              c.name)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST(SystemInfo, HomeDirectoryIsTheUserProfile) {
  {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\someone");
    EXPECT_EQ(HomeDirectory(), "C:\\Users\\someone");
  }
  // nullopt removes the variable. The block above has ended by now, so its value is no longer set.
  ScopedEnv none("USERPROFILE", std::nullopt);
  try {
    HomeDirectory();
    FAIL();
  } catch (const NotFoundException& e) {
    // The message is just the name of the missing variable.
    EXPECT_EQ(e.Message(), "USERPROFILE");
  }
}

TEST(NetworkAdapters, TheSystemListsAdaptersWithTheirKind) {
  const std::vector<NetworkAdapter> adapters = NetworkAdapters();
  ASSERT_FALSE(adapters.empty());
  for (const NetworkAdapter& adapter : adapters) {
    EXPECT_EQ(adapter.id.front(), '{') << adapter.id;  // the connection's GUID
    // An adapter may be neither kind, but not both.
    EXPECT_FALSE(adapter.isWireless && adapter.isEthernet) << adapter.name;
    // Six pairs of digits and five separators make 17 characters.
    EXPECT_EQ(ChooseMacAddress({adapter}).size(), 17u);
  }
}

TEST(ConsoleUser, ImpersonationRevertsOrFailsQuietly) {
  ConsoleUserImpersonation impersonation;
  // Without a console session (a service, or Wine) nothing happens at all.
  if (!impersonation.Active()) GTEST_SKIP() << "no console session's token to act with";
  // Reverting by hand, before the object's end, leaves it alive to be asked whether it is still
  // active.
  impersonation.Revert();
  EXPECT_FALSE(impersonation.Active());
}

}  // namespace
}  // namespace Tessel
