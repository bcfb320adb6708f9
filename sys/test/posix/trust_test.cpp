/*
 * Checks the trust rules on POSIX, first as plain owner and mode pairs, then on real files. The
 * fixture builds a trusted file in a trusted directory; the tests spoil one property at a time and
 * compare the exact message, which names the path at fault. Making files of another owner takes
 * root, so the fixture's tests are skipped without it.
 */
#include "tessel/sys/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tessel/sys/posix.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel::Sys {
namespace {

namespace fs = std::filesystem;

TEST(TrustTest, RootsFilesThatOnlyRootMayWriteAreTrusted) {
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* reason;  // "" when trusted
  };
  // Set-user-ID does no harm here, while a sticky directory open to writing does:
  // CheckTrustedOwner refuses it, and the allowance for such directories shows only in
  // CheckTrusted below.
  for (const Case& c :
       {Case{0, 0644, ""}, Case{0, 0755 | S_IFDIR, ""}, Case{0, 0600, ""}, Case{0, 04755, ""},
        Case{0, 0664, "writable by group"}, Case{0, 0646, "writable by others"},
        Case{0, 0666, "writable by group and others"},
        Case{0, 01777 | S_IFDIR, "writable by group and others"},
        Case{1000, 0644, "owned by uid 1000, not root"},
        Case{65534, 0600, "owned by uid 65534, not root"}}) {
    const Status status = CheckTrustedOwner(c.owner, c.mode);
    EXPECT_EQ(status.Message(), c.reason) << c.owner << " " << std::oct << c.mode;
    if (!status.Ok()) {
      EXPECT_EQ(status.Code(), std::errc::permission_denied);
    }
  }
}

TEST(TrustTest, RootIsPrivileged) { EXPECT_EQ(IsPrivileged(), geteuid() == 0); }

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, and the test body does not run either.
    if (geteuid() != 0) GTEST_SKIP() << "the files of another owner need root to make";
    // Below the temporary directory, which may be /tmp (sticky, anyone's)
    // or a directory of root's.
    dir_ = temp_.path() / "app";
    fs::create_directories(dir_);
    // Modes are set outright, as those given at creation depend on the umask and on how the
    // temporary directory was made.
    ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    file_ = dir_ / "App.ini";
    Testing::WriteFile(file_, "[a]\nb=c\n");
    ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  }

  Testing::TempDir temp_;
  fs::path dir_;
  fs::path file_;
};

// The steps share one tree and their order matters: each change to the file is undone before the
// next, so that a message can have only one cause.
TEST_F(TrustedPathTest, AFileAndTheDirectoriesHoldingItAreJudgedUpToTheBase) {
  EXPECT_TRUE(CheckTrusted(file_.string()).Ok()) << CheckTrusted(file_.string()).Message();

  ASSERT_EQ(chmod(file_.c_str(), 0666), 0);
  EXPECT_EQ(CheckTrusted(file_.string()).Message(),
            file_.string() + " is writable by group and others");
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);

  ASSERT_EQ(chown(file_.c_str(), 1234, 0), 0);
  EXPECT_EQ(CheckTrusted(file_.string()).Message(),
            file_.string() + " is owned by uid 1234, not root");
  ASSERT_EQ(chown(file_.c_str(), 0, 0), 0);

  // A directory on the way counts, the base and what lies above it do not.
  ASSERT_EQ(chmod(temp_.path().c_str(), 0777), 0);
  EXPECT_EQ(CheckTrusted(file_.string()).Message(),
            temp_.path().string() + " is writable by group and others");
  // The directory is still 0777, so this passes only because the base is left out of the check.
  // The next line shows that a trailing slash on the base makes no difference.
  EXPECT_TRUE(CheckTrusted(file_.string(), temp_.path().string()).Ok());
  EXPECT_TRUE(CheckTrusted(file_.string(), temp_.path().string() + "/").Ok());
  // A base that is not on the way changes nothing.
  EXPECT_FALSE(CheckTrusted(file_.string(), "/nowhere").Ok());

  // Root's sticky directories (/tmp) let others add, not take away.
  ASSERT_EQ(chmod(temp_.path().c_str(), 01777), 0);
  EXPECT_TRUE(CheckTrusted(file_.string()).Ok()) << CheckTrusted(file_.string()).Message();
  // The sticky bit counts only for root's directory: with another owner the same mode is refused,
  // and the owner is what the message names.
  ASSERT_EQ(chown(temp_.path().c_str(), 1234, 0), 0);
  EXPECT_EQ(CheckTrusted(file_.string()).Message(),
            temp_.path().string() + " is owned by uid 1234, not root");
}

TEST_F(TrustedPathTest, LinksAndMissingFilesAreNotTrusted) {
  const fs::path link = dir_ / "Link.ini";
  fs::create_symlink(file_, link);
  EXPECT_EQ(CheckTrusted(link.string()).Message(), link.string() + " is a symbolic link");
  const fs::path linkedDir = temp_.path() / "linked";
  fs::create_directory_symlink(dir_, linkedDir);
  // The file itself is sound, but the way to it leads through a link, and the message names that
  // link and not the file.
  EXPECT_EQ(CheckTrusted((linkedDir / "App.ini").string()).Message(),
            linkedDir.string() + " is a symbolic link");

  const Status missing = CheckTrusted((dir_ / "None.ini").string());
  EXPECT_EQ(missing.Code(), std::errc::no_such_file_or_directory);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(missing.Message().rfind((dir_ / "None.ini").string() + " cannot be examined: ", 0), 0u)
      << missing.Message();
}

TEST_F(TrustedPathTest, ProtectedDirectoriesAreMadeTrustedWhateverTheUmask) {
  // With no umask, a mode asked for too widely would show up on disk. The umask belongs to the
  // whole process, so it is put back before an assertion can leave the test.
  const mode_t old = umask(0);
  const fs::path made = dir_ / "a" / "b" / "c";
  const Status status = CreateProtectedDirectories(made.string());
  umask(old);
  ASSERT_TRUE(status.Ok()) << status.Message();
  for (const fs::path& each : {dir_ / "a", dir_ / "a" / "b", made}) {
    EXPECT_EQ(Testing::FileMode(each), 0755u) << each;
  }
  EXPECT_TRUE(CheckTrusted(made.string()).Ok());
  // What exists stays as it is.
  ASSERT_EQ(chmod(made.c_str(), 0700), 0);
  // Succeeds without touching the directory: 0700 would have become 0755 if modes were set on
  // existing ones as well.
  EXPECT_TRUE(CreateProtectedDirectories(made.string()).Ok());
  EXPECT_EQ(Testing::FileMode(made), 0700u);

  Testing::WriteFile(dir_ / "file", "");
  // A plain file in the middle of the path is reported as such and not taken for an existing
  // directory.
  EXPECT_EQ(CreateProtectedDirectories((dir_ / "file" / "d").string()).Code(),
            std::errc::not_a_directory);
}

}  // namespace
}  // namespace Tessel::Sys
