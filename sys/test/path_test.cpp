#include "tessel/sys/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel::Sys {
namespace {

namespace fs = std::filesystem;

// A name the ANSI code page cannot spell is made on disk as itself, listed
// by the system under it and read back as the same UTF-8.
TEST(PathTest, NamesOutsideTheCodePageReachTheDiskAsThemselves) {
  Testing::TempDir dir;
  const std::string base = Utf8FromPath(dir.path());
  for (const std::string name :
       {"plain", "caf\xC3\xA9", "固件 更新", "Данные", "\xF0\x9F\x93\x81"}) {
    SCOPED_TRACE(name);
    const fs::path folder = PathFromUtf8(base + "/" + name);
    ASSERT_TRUE(fs::create_directory(folder));
    EXPECT_EQ(Utf8FromPath(folder), base + "/" + name);
    Testing::WriteFile(folder / PathFromUtf8(name + ".txt"), name);
    std::vector<std::string> listed;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      listed.push_back(Utf8FromPath(entry.path().filename()));
    }
    EXPECT_EQ(listed, std::vector<std::string>{name + ".txt"});
    EXPECT_EQ(Testing::ReadFile(folder / PathFromUtf8(name + ".txt")), name);
  }
}

}  // namespace
}  // namespace Tessel::Sys
