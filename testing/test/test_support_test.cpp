// The helpers other tests rely on to catch faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "tessel/testing/helpers.h"
#include "tessel/testing/report_receiver.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel::Testing {
namespace {

namespace fs = std::filesystem;

// These tests check the helpers themselves: that temporary directories are distinct, empty and
// cleaned up, and that a bad report post is turned into a test failure.
TEST(TempDir, IsFreshAndGoesWithItsContents) {
  fs::path kept;
  {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a / "sub");
    // The CR LF pair shows that neither writing nor reading translates line endings.
    WriteFile(a / "sub" / "file", "x\r\ny");
    EXPECT_EQ(ReadFile(a.File("sub/file")), "x\r\ny");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ReportReceiver, MalformedPostFailsTheTest) {
  ReportReceiver receiver;
  httplib::Client client(receiver.Origin());
  int status = 0;
  // The post has no X-Marlin-Time header. This form of the macro accepts the failure from
  // whichever thread raises it.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        auto result = client.Post("/marlin/agent/api/app/v2/report", {{"X-Marlin-Appid", "id"}},
                                  "{}", "application/json");
        if (result) status = result->status;
      },
      "malformed telemetry post: X-Marlin-Time is not a millisecond count");
  EXPECT_EQ(status, 400);
  // A rejected post counts as an attempt but is not kept as received.
  EXPECT_EQ(receiver.Attempts(), 1u);
  EXPECT_TRUE(receiver.Received().empty());
}

}  // namespace
}  // namespace Tessel::Testing
