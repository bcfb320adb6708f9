#include "tessel/foundation/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
