// Processes as Linux shows them: the name it keeps, and a program whose file
// was replaced while it runs.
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

TEST(Process, TheSystemKeepsTheNameCutTo15Bytes) {
  auto found = Process::Find(getpid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name(), "foundation_tests");
  EXPECT_EQ(found->Command(), "foundation_test");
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

}  // namespace
}  // namespace Tessel
