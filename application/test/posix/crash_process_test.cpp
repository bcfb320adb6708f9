// Crash reports of a real program that crashes on purpose: POSIX signals
// and the report the fatal-signal handler writes (Windows writes minidumps,
// tested with the crash reporter itself).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "application_process.h"
#include "tessel/foundation/digest.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"

using ::testing::AnyOf;
using ::testing::HasSubstr;

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using Testing::ChildResult;

class CrashSystemProcessTest : public ApplicationProcessTest {
 protected:
  std::vector<fs::path> Reports(const fs::path& dir) const {
    std::vector<fs::path> reports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".txt") reports.push_back(e.path());
    }
    return reports;
  }
};

TEST_F(CrashSystemProcessTest, CrashTestLeavesOneReportWithTheLogAttached) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  auto reports = Reports(install_ / "crashes");
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Testing::ReadFile(reports[0]);
  // The device id is the MD5 of the MAC address followed by the app id.
  std::string deviceId = Md5Digest(MacAddress() + "abc").HexDigest(false);
  for (const std::string& expected :
       {std::string("signal: 11 (SIGSEGV)"), std::string("app id: abc"),
        std::string("version: 2.3.4.5"), "device id: " + deviceId,
        std::string("message: TestApp crashed")}) {
    EXPECT_THAT(report, HasSubstr(expected));
  }
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(report, HasSubstr("attachment: " + attachment));
  std::string log = Testing::ReadFile(install_ / "crashes" / attachment);
  EXPECT_THAT(log, AnyOf(HasSubstr("SubSystem Start Complete"), HasSubstr("log Initialize:")));
  // The callback's own line reached the log before the process died.
  EXPECT_THAT(Log(), HasSubstr("[error]"));
  EXPECT_THAT(Log(), HasSubstr("app crashed"));
}

// Linux paths are bytes: directories named in Latin-1 still take the log,
// the report and its attachment.
TEST_F(CrashSystemProcessTest, PathsThatAreNotUtf8KeepTheirBytes) {
  const fs::path crashes = install_ / "crash\xE9";
  const fs::path logs = install_ / "log\xE9";
  Write(install_ / "TestApp.ini", "[orra]\nappid=abc\n[crash]\ntest=true\npath=" +
                                      crashes.string() + "\n[log]\npath=" + logs.string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  EXPECT_THAT(Testing::ReadFile(logs / "TestApp.log"), HasSubstr("app crashed"));
  auto reports = Reports(crashes);
  ASSERT_EQ(reports.size(), 1u);
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: " + attachment));
  EXPECT_THAT(Testing::ReadFile(crashes / attachment), HasSubstr("log Initialize:"));
}

TEST_F(CrashSystemProcessTest, WithoutAnAppIdNothingIsCreated) {
  Write(install_ / "TestApp.ini",
        "[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(install_ / "crashes"));
}

TEST_F(CrashSystemProcessTest, OverlongAttachmentPathIsLeftOut) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\nappendfile=/" + std::string(299, 'x') + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV);
  auto reports = Reports(install_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: none"));
}

TEST_F(CrashSystemProcessTest, OverlongAppIdLeavesReportingOff) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=" + std::string(64, 'a') + "\n[crash]\ntest=true\n");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Reports(install_.path()).empty());
  EXPECT_THAT(r.err, HasSubstr("crash reporting off: orra.appid and application.version must be "
                               "shorter than 64 characters"));
}

}  // namespace
}  // namespace Tessel
