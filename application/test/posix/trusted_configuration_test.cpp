// Which configuration files a copy run by root loads, and that another
// user's copy loads what it finds as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "application_process.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace Tessel {
namespace {

namespace fs = std::filesystem;

// Runs the test program as a child with one TestApp.ini in install_ and sees whether its value
// reaches Main, which prints k.v or <absent>. The first test changes the file's mode and owner
// under a root child and expects the reason for a refusal in the log. The second takes a file that
// anyone may write and runs the child as this uid. Both skip without root, which chown and the
// change of user need.
constexpr uid_t kNobody = 65534;

TEST_F(ApplicationProcessTest, AsRootOnlyRootsFilesThatNobodyElseMayWriteAreLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "the files of another owner need root to make";
  const fs::path file = install_ / "TestApp.ini";
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* reason;  // "" when loaded
  };
  for (const Case& c :
       {Case{0644, 0, ""}, Case{0600, 0, ""}, Case{0664, 0, "writable by group"},
        Case{0646, 0, "writable by others"}, Case{0644, 1234, "owned by uid 1234, not root"}}) {
    SCOPED_TRACE(c.reason);
    // A log left by the previous case could hold its "left out" message and spoil the check that a
    // loaded file brings none.
    fs::remove(install_ / "log" / "TestApp.log");
    Write(file, "[k]\nv=loaded\n");
    // The mode is set by chmod because the umask limits the mode a new file gets.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    env_["TEST_APP_PRINT"] = "k.v";
    Testing::ChildResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (*c.reason == '\0') {
      EXPECT_THAT(r.out, HasSubstr("k.v=loaded\n"));
      EXPECT_THAT(Log(), Not(HasSubstr("left out")));
    } else {
      EXPECT_THAT(r.out, HasSubstr("k.v=<absent>\n"));
      EXPECT_THAT(Log(), HasSubstr("Configuration file " + file.string() +
                                   " is left out: " + file.string() + " is " + c.reason + "\n"));
    }
  }
}

TEST_F(ApplicationProcessTest, AnotherUsersCopyLoadsWhatItFindsAsBefore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
  const fs::path file = install_ / "TestApp.ini";
  Write(file, "[k]\nv=loaded\n");
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
  // The child's user needs search permission on the directory to reach the file; a directory open
  // to root alone would hide it.
  ASSERT_EQ(chmod(install_.path().c_str(), 0755), 0);
  env_["TEST_APP_PRINT"] = "k.v";
  Testing::ChildStart asNobody;
  asNobody.user = kNobody;
  const Testing::ChildResult r =
      Testing::RunChild(program_.string(), {}, env_, "/", {}, std::chrono::seconds(60), asNobody);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.v=loaded\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("left out")));
}

}  // namespace
}  // namespace Tessel
