/*
 * Checks splitting, trimming, lower-casing, suffix tests and conversion between UTF-8 and UTF-16.
 * Conversion is all or nothing: one bad sequence makes the whole result empty.
 */
#include "tessel/foundation/string/string_util.h"

#include <gtest/gtest.h>

namespace Tessel {
namespace {

using Strings = std::vector<std::string>;

TEST(StringUtil, SplitDropsEmptyPieces) {
  EXPECT_EQ(Split("a,,b,", ","), (Strings{"a", "b"}));
  EXPECT_EQ(Split(",a,b", ","), (Strings{"a", "b"}));
  EXPECT_EQ(Split("a::b", "::"), (Strings{"a", "b"}));
  EXPECT_EQ(Split("", ","), Strings{});
  EXPECT_EQ(Split("abc", ","), Strings{"abc"});
}

TEST(StringUtil, LowerTrimEndsWith) {
  std::string s = "MiXeD 123 ÄÖ";
  // Only ASCII letters change; the UTF-8 bytes of Ä and Ö stay as they are.
  EXPECT_EQ(ToLower(s), "mixed 123 ÄÖ");
  std::string t = " \t padded \r\n";
  EXPECT_EQ(Trim(t), "padded");
  std::string blank = "   ";
  EXPECT_EQ(Trim(blank), "");
  EXPECT_TRUE(EndsWith("app.exe", ".exe"));
  EXPECT_FALSE(EndsWith("exe", ".exe"));
  EXPECT_TRUE(EndsWith("a.exe.exe", ".exe"));
}

TEST(StringUtil, Utf16RoundTripIncludingSurrogatePairs) {
  std::string text = "ASCII 固件刷新成功 \xF0\x9F\x98\x80";  // U+1F600 needs a pair
  std::u16string wide = Utf8ToWide(text);
  ASSERT_EQ(wide.size(), 6u + 6u + 1u + 2u);
  // 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00.
  EXPECT_EQ(wide[13], 0xD83D);
  EXPECT_EQ(wide[14], 0xDE00);
  EXPECT_EQ(WideToUtf8(wide), text);
}

TEST(StringUtil, InvalidEncodingsConvertToEmpty) {
  // In turn: a cut sequence, an overlong slash, an encoded surrogate, a stray byte after good
  // text, and a value above U+10FFFF.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xFF", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(Utf8ToWide(bad), u"") << bad;
    EXPECT_EQ(Utf8ToAnsi(bad), "");
  }
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800))), "");
  EXPECT_EQ(WideToUtf8(std::u16string{char16_t(0xDC00), u'a'}), "");
}

}  // namespace
}  // namespace Tessel
