/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions. The strict ones return an
 * error and leave their output empty on malformed input, while the lenient one puts U+FFFD where a
 * surrogate has no partner.
 */
#include "tessel/sys/utf.h"

#include <gtest/gtest.h>

namespace Tessel::Sys {
namespace {

TEST(UtfTest, ValidTextGoesBothWaysWithCharactersBeyondTheBasicPlane) {
  for (const std::string text : {"", "plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE5\xBF\x97",
                                 "\xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF"}) {
    std::u16string utf16;
    ASSERT_FALSE(Utf8ToUtf16(text, utf16)) << text;
    std::string back;
    ASSERT_FALSE(Utf16ToUtf8(utf16, back)) << text;
    EXPECT_EQ(back, text);
    EXPECT_EQ(Utf16ToUtf8Lenient(utf16), text);
    EXPECT_TRUE(IsValidUtf8(text));
  }
  std::u16string utf16;
  // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
  // give 0xDE00.
  ASSERT_FALSE(Utf8ToUtf16("\xF0\x9F\x98\x80", utf16));
  EXPECT_EQ(utf16, u"\xD83D\xDE00");
}

TEST(UtfTest, InvalidUtf8IsAnErrorNeverASilentEmptyString) {
  // Overlong, an encoded surrogate, past U+10FFFF, cut off, a stray
  // continuation byte, a lead byte no sequence starts with.
  for (const std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "a\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "ok\xE6\x97", "\x80", "\xFF"}) {
    // Starts non-empty so that the check below proves a failure clears the output.
    std::u16string utf16 = u"stale";
    EXPECT_EQ(Utf8ToUtf16(bad, utf16), std::errc::illegal_byte_sequence) << bad;
    EXPECT_TRUE(utf16.empty());
    EXPECT_FALSE(IsValidUtf8(bad));
  }
}

TEST(UtfTest, UnpairedSurrogatesAreAnErrorStrictlyAndReplacedLeniently) {
  struct Case {
    std::u16string utf16;
    std::string lenient;
  };
  // In the last case the first 0xD800 stands alone and is replaced; the second pairs with 0xDC00
  // and gives U+10000.
  for (const Case& c : {Case{u"a\xD800", "a\xEF\xBF\xBD"}, Case{u"\xDC00z", "\xEF\xBF\xBDz"},
                        Case{u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"}}) {
    std::string strict = "stale";
    EXPECT_EQ(Utf16ToUtf8(c.utf16, strict), std::errc::illegal_byte_sequence);
    EXPECT_TRUE(strict.empty());
    EXPECT_EQ(Utf16ToUtf8Lenient(c.utf16), c.lenient);
  }
}

}  // namespace
}  // namespace Tessel::Sys
