#include "tessel/platform/crash_sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

constexpr int kAccessViolation = static_cast<int>(0xC0000005u);

class CrashSdkTest : public ::testing::Test {
 protected:
  void SetUp() override { Tessel::Testing::WriteFile(dir_ / "app.log", "line one\nline two\n"); }

  // Runs the crasher (by default the built one) and returns its exit code.
  int CrashChild(const std::string& how, bool attach = true,
                 const fs::path& crasher = CRASHER_PATH) {
    auto result = Tessel::Testing::RunChild(
        crasher.string(), {dir_.string(), attach ? (dir_ / "app.log").string() : "-", how});
    EXPECT_FALSE(result.timedOut);
    return result.exitCode;
  }

  std::vector<fs::path> Files(const std::string& extension) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == extension) found.push_back(e.path());
    }
    return found;
  }

  Tessel::Testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

TEST_F(CrashSdkTest, AnAccessViolationWritesAReportAMinidumpAndTheAttachment) {
  EXPECT_EQ(CrashChild("main"), kAccessViolation);
  auto reports = Files(".txt");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = Tessel::Testing::ReadFile(reports[0]);
  for (const char* expected :
       {"exception: 0xc0000005", "address: 0x", "app id: abc", "version: 1.2.3.4",
        "device id: 0123456789abcdef0123456789abcdef", "message: Tester crashed"}) {
    EXPECT_THAT(report, HasSubstr(expected));
  }
  const std::string base = reports[0].stem().string();
  EXPECT_THAT(report, HasSubstr("minidump: " + base + ".dmp"));
  EXPECT_EQ(Tessel::Testing::ReadFile(dir_ / (base + ".dmp")).substr(0, 4), "MDMP");
  EXPECT_THAT(report, HasSubstr("attachment: " + base + "-app.log"));
  EXPECT_EQ(Tessel::Testing::ReadFile(dir_ / (base + "-app.log")), "line one\nline two\n");
}

TEST_F(CrashSdkTest, ACrashOnAnotherThreadIsReported) {
  EXPECT_EQ(CrashChild("thread", false), kAccessViolation);
  auto reports = Files(".txt");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = Tessel::Testing::ReadFile(reports[0]);
  EXPECT_THAT(report, HasSubstr("exception: 0xc0000005"));
  EXPECT_THAT(report, HasSubstr("attachment: none"));
  EXPECT_EQ(Files(".dmp").size(), 1u);
}

TEST_F(CrashSdkTest, AbortIsReported) {
  EXPECT_EQ(CrashChild("abort"), 3);
  auto reports = Files(".txt");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Tessel::Testing::ReadFile(reports[0]), HasSubstr("exception: 0x3"));
  auto dumps = Files(".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(Tessel::Testing::ReadFile(dumps[0]).substr(0, 4), "MDMP");
}

// dbghelp is the system's, also with one beside the program, which the
// program's own directory would otherwise supply (Wine, which prefers its
// own DLLs, still names the file it was found as).
TEST_F(CrashSdkTest, DbghelpComesFromTheSystemDirectory) {
  Tessel::Testing::TempDir program;
  const fs::path crasher = program.path() / fs::path(CRASHER_PATH).filename();
  fs::copy_file(CRASHER_PATH, crasher);
  fs::copy_file(PLANTED_DBGHELP_PATH, program / "dbghelp.dll");
  auto result = Tessel::Testing::RunChild(crasher.string(), {dir_.string(), "-", "dbghelp"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  wchar_t system[MAX_PATH];
  ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::string loaded = result.out.substr(0, result.out.find_first_of("\r\n"));
  std::string expected = (fs::path(system) / "dbghelp.dll").string();
  for (std::string* path : {&loaded, &expected}) {
    std::transform(path->begin(), path->end(), path->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  EXPECT_EQ(loaded, expected);
  EXPECT_FALSE(fs::exists(program / "dbghelp.dll.loaded"));
  // And a crash still writes its minidump.
  EXPECT_EQ(CrashChild("main", false, crasher), kAccessViolation);
  auto dumps = Files(".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(Tessel::Testing::ReadFile(dumps[0]).substr(0, 4), "MDMP");
}

// A callback that never returns loses neither the report nor the death.
TEST_F(CrashSdkTest, AHangingCallbackIsCutShortByTheWatchdog) {
  EXPECT_EQ(CrashChild("hang"), kAccessViolation);
  auto reports = Files(".txt");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = Tessel::Testing::ReadFile(reports[0]);
  EXPECT_THAT(report, HasSubstr("app id: abc"));
  EXPECT_THAT(report, Not(HasSubstr("message:")));
}

// Writing the report may hang too, on a lock another thread holds (here
// the process heap's): the watchdog is armed before any of it, so the
// process still ends, with the crash's status.
TEST_F(CrashSdkTest, AReportThatHangsIsCutShortByTheWatchdog) {
  auto result = Tessel::Testing::RunChild(CRASHER_PATH, {dir_.string(), "-", "heaplocked"}, {}, "",
                                          {}, std::chrono::seconds(60));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, kAccessViolation);
}

TEST_F(CrashSdkTest, AMissingDirectoryLeavesReportingOff) {
  CrashInfo info{};
  const std::u16string missing = (dir_ / "missing").u16string();
  EXPECT_FALSE(InitSDK(missing.c_str(), info, nullptr));
}

}  // namespace
