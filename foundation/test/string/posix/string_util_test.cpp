// The "ANSI" code set on Linux: the locale's.
#include "tessel/foundation/string/string_util.h"

#include <gtest/gtest.h>

namespace Tessel {
namespace {

TEST(StringUtil, AnsiFollowsTheLocaleCodeset) {
  // With a UTF-8 or unset locale the conversion keeps valid text as it is.
  EXPECT_EQ(Utf8ToAnsi("plain"), "plain");
  EXPECT_EQ(AnsiToUtf8("plain"), "plain");
  EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi("log/日志")), "log/日志");
}

}  // namespace
}  // namespace Tessel
