// Crash reports where paths are bytes, and what ends the crash test here.
#include "crash_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"

using ::testing::HasSubstr;

namespace Tessel {

bool EndedByTheCrashTest(const Testing::ChildResult& result) { return result.signal == SIGSEGV; }
const char* const kCrashTestReportLine = "signal: 11 (SIGSEGV)";

namespace {

namespace fs = std::filesystem;
using Testing::ChildResult;

// Linux paths are bytes: directories named in Latin-1 still take the log,
// the report and its attachment.
TEST_F(CrashSystemProcessTest, PathsThatAreNotUtf8KeepTheirBytes) {
  const fs::path crashes = install_ / "crash\xE9";
  const fs::path logs = install_ / "log\xE9";
  Write(install_ / "TestApp.ini", "[orra]\nappid=abc\n[crash]\ntest=true\npath=" +
                                      crashes.string() + "\n[log]\npath=" + logs.string() + "\n");
  ChildResult r = Run();
  EXPECT_TRUE(EndedByTheCrashTest(r)) << r.exitCode << " " << r.signal << r.err;
  EXPECT_THAT(Testing::ReadFile(logs / "TestApp.log"), HasSubstr("app crashed"));
  auto reports = Reports(crashes);
  ASSERT_EQ(reports.size(), 1u);
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: " + attachment));
  EXPECT_THAT(Testing::ReadFile(crashes / attachment), HasSubstr("log Initialize:"));
}

}  // namespace
}  // namespace Tessel
