// A second copy's exit status, whole, as the system reports it to whoever
// started the copy.
#include <gtest/gtest.h>

#include <string>

#include "tessel/foundation/process.h"
#include "test_app_node.h"

namespace Tessel {
namespace {

TEST(SecondCopyTest, EndsWithTheSystemsAlreadyRunningStatus) {
  Testing::Node first("[application]\nsingleton=true\nsingletonname=tessel-second-" +
                          std::to_string(Process::Current()->Id()) + "\n",
                      "wait");
  first.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return first.Waiting(); }));
  const Testing::ChildResult second = first.RunAnother("");
  EXPECT_EQ(second.exitCode, 1025) << second.err;
  first.Stop();
  EXPECT_EQ(first.Result().exitCode, 0);
}

}  // namespace
}  // namespace Tessel
