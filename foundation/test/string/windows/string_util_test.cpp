// The "ANSI" code page on Windows: the system's active one.
#include "tessel/foundation/string/string_util.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace Tessel {
namespace {

TEST(StringUtil, AnsiIsTheActiveCodePage) {
  EXPECT_EQ(Utf8ToAnsi("plain"), "plain");
  EXPECT_EQ(AnsiToUtf8("plain"), "plain");
  if (GetACP() != 1252) GTEST_SKIP() << "the cases below are for code page 1252";
  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
  // What the code page cannot show converts to nothing, not to a look-alike.
  EXPECT_EQ(Utf8ToAnsi("log/\xE6\x97\xA5\xE5\xBF\x97"), "");
}

}  // namespace
}  // namespace Tessel
