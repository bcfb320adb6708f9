// What system information means on Linux: uname, HOME, sysfs, logind.
#include "tessel/foundation/system/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>

#include "system/impl/posix/console_user.h"
#include "system/impl/posix/network_adapters.h"
#include "tessel/foundation/exception.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using Testing::ScopedEnv;

TEST(SystemInfo, OperatingSystemFacts) {
  utsname info{};
  ASSERT_EQ(uname(&info), 0);
  EXPECT_EQ(OsKernelName(), "Linux");
  // The expected text comes from uname on the running machine, so the check holds on any kernel;
  // the product names vary by distribution and need only be non-empty.
  EXPECT_EQ(OsVersion(), info.release);
  EXPECT_FALSE(OsName().empty());
  EXPECT_FALSE(OsProductName().empty());
  if (std::string(info.machine) == "x86_64") {
    EXPECT_EQ(OsArchitecture(), "X64");
  }
}

// Linux's names differ by case; the exact one wins over one that matches
// ignoring case.
TEST(SystemInfo, AnExactEnvironmentNameWins) {
  ScopedEnv lower("tessel_probe", "lower");
  ScopedEnv upper("TESSEL_PROBE", "upper");
  // Both variables are set and both spellings are looked up, so a search that took the first match
  // ignoring case would fail one of the two.
  EXPECT_EQ(GetEnv("TESSEL_PROBE"), "upper");
  EXPECT_EQ(GetEnv("tessel_probe"), "lower");
}

TEST(SystemInfo, HomeDirectoryNeedsHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeDirectory(), "/home/someone");
  }
  // Passing nullopt removes the variable for the scope. There is no fallback: the lookup throws,
  // with the variable's name as the message.
  ScopedEnv none("HOME", std::nullopt);
  try {
    HomeDirectory();
    FAIL();
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.Message(), "HOME");
  }
}

void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The line break at the end is there because sysfs files have one too, so the reader has to
  // strip it.
  std::ofstream(file) << text << "\n";
}

// Lays out one interface as sysfs does. For device and wireless only the directory's presence
// counts, so they stay empty.
void FakeInterface(const fs::path& root, const std::string& name, int index, int type,
                   const char* flags, bool device, bool wireless, const char* mac) {
  fs::path dir = root / name;
  WriteFile(dir / "ifindex", std::to_string(index));
  WriteFile(dir / "type", std::to_string(type));
  WriteFile(dir / "flags", flags);
  WriteFile(dir / "address", mac);
  if (device) fs::create_directories(dir / "device");
  if (wireless) fs::create_directories(dir / "wireless");
}

TEST(NetworkAdapters, ReadsSysfsInInterfaceIndexOrder) {
  Testing::TempDir sys;
  // The indexes are created in the order 3, 1, 4, 2, 5, so neither creation order nor name order
  // gives the expected list.
  FakeInterface(sys.path(), "wlan0", 3, 1, "0x1003", true, true, "aa:aa:aa:aa:aa:03");
  FakeInterface(sys.path(), "lo", 1, 772, "0x9", false, false, "00:00:00:00:00:00");
  FakeInterface(sys.path(), "veth1", 4, 1, "0x1003", false, false, "aa:aa:aa:aa:aa:04");
  FakeInterface(sys.path(), "eth0", 2, 1, "0x1002", true, false, "aa:aa:aa:aa:aa:02");
  FakeInterface(sys.path(), "eth1", 5, 1, "0x1003", true, false, "aa:aa:aa:aa:aa:05");

  // IP addresses are not part of the tree; they are passed in by interface name and must end up on
  // the matching adapter.
  auto adapters = Impl::ReadNetworkAdapters(sys.path().string(), {{"eth1", {"10.0.0.5"}}});
  ASSERT_EQ(adapters.size(), 5u);
  std::vector<std::string> names;
  for (const auto& a : adapters) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "veth1", "eth1"}));
  EXPECT_TRUE(adapters[0].isLoopback);
  EXPECT_FALSE(adapters[0].isEthernet);
  // The lowest flag bit means up: 0x1002 has it clear, 0x1003 has it set.
  EXPECT_FALSE(adapters[1].isEnabled);  // administratively down
  EXPECT_TRUE(adapters[2].isWireless);
  EXPECT_FALSE(adapters[2].isEthernet);
  // veth1 is of Ethernet type but has no device directory, which is what marks it as virtual.
  EXPECT_TRUE(adapters[3].isVirtual);
  EXPECT_EQ(adapters[4].addresses, std::vector<std::string>{"10.0.0.5"});
  // Only eth1 is left: lo is loopback, eth0 is down, wlan0 is wireless and veth1 is virtual. The
  // address comes out in capitals although the file has small letters.
  EXPECT_EQ(ChooseMacAddress(adapters), "AA:AA:AA:AA:AA:05");
}

TEST(ConsoleUser, ReadsTheActiveUserOfTheSeat) {
  Testing::TempDir dir;
  // The comment line and the similar key UIDS must not confuse the parser; the result is the
  // number after ACTIVE_UID.
  WriteFile(dir / "seat0", "# This is private data.\nACTIVE=c2\nACTIVE_UID=1000\nUIDS=1000");
  EXPECT_EQ(Impl::ConsoleUserId((dir / "seat0").string()), 1000u);
  // A seat without an active user and a seat file that does not exist both give no value, not an
  // exception.
  WriteFile(dir / "noactive", "ACTIVE=");
  EXPECT_FALSE(Impl::ConsoleUserId((dir / "noactive").string()));
  EXPECT_FALSE(Impl::ConsoleUserId((dir / "missing").string()));
}

}  // namespace
}  // namespace Tessel
