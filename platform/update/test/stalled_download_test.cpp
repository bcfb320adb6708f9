// A download the library's going away cuts short, well within the
// transfer's stall time-out.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "update_library_test.h"

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
using Tessel::Testing::Eventually;
using Tessel::Testing::WriteFile;

TEST_F(UpdateLibraryTest, ALibraryGoingAwayCutsAStalledDownloadShort) {
  // The package is served by a handler that sends a little, then stalls.
  WriteFile(dir_ / "stall.tar", "never arrives whole");
  Publish({"--version", "3"}, dir_.File("stall.tar"));
  fs::remove(feed_ / "ssdupdate" / "stall.tar");
  FeedServer server(feed_.path());
  SetValue("UpdateFeed", server.Url("/feed"));
  auto library = std::make_unique<LibOrbiUpdate3>();
  DownloadRes response;
  ErrorRes error;
  ASSERT_TRUE(library->DownLoad(Request<DownloadReq>(Target("", "1")), response, error))
      << error.message;
  ASSERT_TRUE(Eventually([&] { return server.SlowStarted(); }));
  // A second download of the target while the first runs is refused.
  DownloadRes again;
  EXPECT_FALSE(library->DownLoad(Request<DownloadReq>(Target("", "1")), again, error));
  EXPECT_EQ(error.code, kBusy);
  EXPECT_EQ(error.message, "a download of SSDUpdate is still running");
  auto gone = std::async(std::launch::async, [&] { library.reset(); });
  EXPECT_EQ(gone.wait_for(Tessel::Testing::kBound), std::future_status::ready);
  EXPECT_FALSE(fs::exists(response.downloadPath));
}
}  // namespace
}  // namespace OrbiUpdate3
