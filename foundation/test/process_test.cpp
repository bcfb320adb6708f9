#include "tessel/foundation/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tessel/testing/temp_dir.h"

extern char** environ;

namespace Tessel {
namespace {

TEST(Process, CurrentAndFindAgree) {
  auto self = Process::Current();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Id(), getpid());
  EXPECT_EQ(self->Name(), "foundation_tests");
  EXPECT_EQ(self->Path().substr(self->Path().rfind('/') + 1), "foundation_tests");

  auto found = Process::Find(getpid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path(), self->Path());
  EXPECT_EQ(found->Name(), self->Name());
  // What the system keeps: the name cut to 15 bytes.
  EXPECT_EQ(found->Command(), "foundation_test");
  EXPECT_EQ(self->Command(), found->Command());
}

TEST(Process, AProgramReplacedOnDiskKeepsItsName) {
  Testing::TempDir dir;
  const auto program = dir / "replaced-prog";
  std::filesystem::copy_file("/usr/bin/sleep", program);
  std::string argv0 = program.string(), seconds = "600";
  char* argv[] = {argv0.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // As an update does: the new file beside the old, renamed over it.
  std::ofstream(dir / "replaced-prog.new") << "new";
  std::filesystem::rename(dir / "replaced-prog.new", program);
  auto found = Process::Find(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name(), "replaced-prog");
  EXPECT_EQ(found->Path(), program.string());
}

TEST(Process, FindOfZeroOrAGoneProcessIsEmpty) {
  EXPECT_FALSE(Process::Find(0));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(Process::Find(child));
}

}  // namespace
}  // namespace Tessel
