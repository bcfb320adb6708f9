// Crash reports of the test program, which crashes on purpose when asked.
#include "crash_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

TEST_F(CrashSystemProcessTest, CrashTestLeavesOneReportWithTheLogAttached) {
  // Three settings work together: the app id turns reporting on, test=true makes the program
  // crash, and path names the directory for the reports.
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  EXPECT_TRUE(EndedByTheCrashTest(r)) << r.exitCode << " " << r.signal << r.err;
  auto reports = Reports(install_ / "crashes");
  // Stops the test before reports[0] is read when there is no report. Reports() returns an empty
  // list for a missing directory too.
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Testing::ReadFile(reports[0]);
  // The device id is the MD5 of the MAC address followed by the app id.
  std::string deviceId = Md5Digest(MacAddress() + "abc").HexDigest(false);
  for (const std::string& expected : {std::string(kCrashTestReportLine), std::string("app id: abc"),
                                      std::string("version: 2.3.4.5"), "device id: " + deviceId,
                                      std::string("message: TestApp crashed")}) {
    EXPECT_THAT(report, HasSubstr(expected));
  }
  // The attached copy shares the report's stem, so x.txt goes with x-TestApp.log, and several
  // reports can lie in one directory.
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(report, HasSubstr("attachment: " + attachment));
  std::string log = Testing::ReadFile(install_ / "crashes" / attachment);
  // Either line proves that the copy is this program's log; the test does not insist that it
  // reaches the end of the start.
  EXPECT_THAT(log, AnyOf(HasSubstr("SubSystem Start Complete"), HasSubstr("log Initialize:")));
  // The callback's own line reached the log before the process died.
  EXPECT_THAT(Log(), HasSubstr("[error]"));
  EXPECT_THAT(Log(), HasSubstr("app crashed"));
}

TEST_F(CrashSystemProcessTest, WithoutAnAppIdNothingIsCreated) {
  Write(install_ / "TestApp.ini",
        "[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  // With no app id, test=true has no effect either: the program runs to a normal end.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(install_ / "crashes"));
}

TEST_F(CrashSystemProcessTest, OverlongAttachmentPathIsLeftOut) {
  // The slash and 299 letters make a path of 300 characters. The report is still written, just
  // without the log, and goes to the installation directory because no crash path is set.
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\nappendfile=/" + std::string(299, 'x') + "\n");
  ChildResult r = Run();
  EXPECT_TRUE(EndedByTheCrashTest(r)) << r.exitCode << " " << r.signal << r.err;
  auto reports = Reports(install_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: none"));
}

TEST_F(CrashSystemProcessTest, OverlongAppIdLeavesReportingOff) {
  // 64 characters is the shortest length refused, as the limit is "shorter than 64". Reporting
  // stays off, and the crash test with it, so the status is 0.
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
