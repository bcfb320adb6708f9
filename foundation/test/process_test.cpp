/*
 * Checks that a process gets the same answers about itself from Current and by its id, and that an
 * id with no process behind it gives nothing.
 */
#include "tessel/foundation/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/child_process.h"

namespace Tessel {
namespace {

TEST(Process, CurrentAndFindAgree) {
  auto self = Process::Current();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Id(), CurrentProcessId());
  // stem drops an extension such as .exe, so the check also holds where programs carry one.
  EXPECT_EQ(std::filesystem::path(self->Name()).stem(), "foundation_tests");
  EXPECT_EQ(std::filesystem::path(self->Path()).filename(), self->Name());

  auto found = Process::Find(CurrentProcessId());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path(), self->Path());
  EXPECT_EQ(found->Name(), self->Name());
  EXPECT_FALSE(found->Command().empty());
  EXPECT_EQ(self->Command(), found->Command());
}

TEST(Process, FindOfZeroOrAGoneProcessIsEmpty) {
  EXPECT_FALSE(Process::Find(0));
  // This program once more, briefly: its id is free once it has been waited for.
  pid_t child = 0;
  Testing::RunChild(ProcessImagePath(), {"--gtest_list_tests"}, {}, "",
                    [&](pid_t pid) { child = pid; });
  // Find(0) is empty too, so without this check a callback that never ran would let the last line
  // pass for the wrong reason.
  ASSERT_NE(child, 0);
  EXPECT_FALSE(Process::Find(child));
}

}  // namespace
}  // namespace Tessel
