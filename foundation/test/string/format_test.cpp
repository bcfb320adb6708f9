/*
 * Checks printf-like formatting over a list of Any values, and the type checks of Any beneath it.
 * The format text drives the work: conversions take arguments in turn unless a bracketed index
 * picks one, and the held type must suit the conversion. What a mismatch does depends on the
 * conversion. Tables of format, arguments and expected text hold most of the cases.
 */
#include "tessel/foundation/string/format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

std::string F(const std::string& fmt, std::vector<Any> args) {
  std::string out;
  Format(out, fmt, args);
  return out;
}

TEST(Any, ReportsItsTypeAndRefusesOtherTypes) {
  Any a(42);
  EXPECT_TRUE(a.Holds<int>());
  EXPECT_EQ(AnyCast<int>(a), 42);
  // The held type must match exactly: an int is not widened to long.
  EXPECT_THROW(AnyCast<long>(a), bad_any_cast);
  try {
    AnyCast<std::string>(a);
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ(e.what(), "bad any cast");
  }
  // A literal is stored as std::string, so %s takes literals and strings alike.
  EXPECT_TRUE(Any("text").Holds<std::string>());
}

TEST(Format, ConversionTable) {
  // With no arguments %d loses only its percent sign, and a lone % at the end prints nothing. An
  // asterisk takes the width from the list before the value, so %*d with 6 and 1 pads 1 to six
  // columns. A bracketed index does not move the running position: in %[1]s%s the second
  // conversion still takes argument 0, giving ba.
  struct Case {
    std::string format;
    std::vector<Any> args;
    std::string expected;
  } cases[] = {
      {"plain", {}, "plain"},
      {"100%%", {}, "100%"},
      {"%d", {}, "d"},
      {"trailing %", {1}, "trailing "},
      {"%d|%i", {-5, 7}, "-5|7"},
      {"%5d|%-5d|%05d|%+d", {42, 42, 42, 42}, "   42|42   |00042|+42"},
      {"%05d|%+05d", {-42, 42}, "-0042|+0042"},  // zeros go after the sign
      {"%*d", {6, 1}, "     1"},
      {"%u %o %x %X", {10u, 8u, 255u, 255u}, "10 10 ff FF"},
      {"%#x", {255u}, "0xff"},
      {"%02?X", {static_cast<unsigned char>(10)}, "0A"},
      {"%?d %?d %?d", {static_cast<signed char>(-3), 'A', true}, "-3 65 1"},
      {"%ld %ld %ld", {7L, 8, int64_t{9}}, "7 8 9"},
      {"%Ld %hd", {int64_t{-9000000000}, static_cast<short>(-2)}, "-9000000000 -2"},
      {"%lu %Lu %hu", {9UL, uint64_t{10}, static_cast<unsigned short>(11)}, "9 10 11"},
      {"%hd", {5}, "5"},  // any-integer fallback
      {"%z", {7u}, "7"},
      {"%c%c", {'o', 'k'}, "ok"},
      {"%b %b", {true, false}, "1 0"},
      {"%.2f %e %hf %Lf",
       {3.14159, 1.5, 2.5f, static_cast<long double>(0.5)},
       "3.14 1.500000e+00 2.500000 0.500000"},
      {"%E", {1.5}, "1.500000E+00"},
      {"%s and %s", {"one", std::string("two")}, "one and two"},
      {"%10s|", {"r"}, "         r|"},
      {"%q", {1}, "q"},
      {"%[1]s-%[0]s", {"a", "b"}, "b-a"},
      {"%[1]s%s", {"a", "b"}, "ba"},
      {"%[0", {"a"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(F(c.format, c.args), c.expected) << c.format;
}

TEST(Format, MismatchedTypes) {
  // Checked conversions print [ERRFMT] and use the argument up.
  EXPECT_EQ(F("%s", {1}), "[ERRFMT]");
  EXPECT_EQ(F("%s|%d", {1.0, 2}), "[ERRFMT]|2");
  EXPECT_EQ(F("%c %b %z %f", {1, 1, 1, 1}), "[ERRFMT] [ERRFMT] [ERRFMT] [ERRFMT]");
  // Plain integer conversions print nothing and leave the argument in place.
  EXPECT_EQ(F("%d%s", {"x"}), "x");
  // -1 is an int, so %u prints nothing and leaves it; %d then prints that same first argument.
  EXPECT_EQ(F("%u|%d", {-1, -1}), "|-1");
  // Any-integer prints nothing for a non-integer.
  EXPECT_EQ(F("%?d|%s", {"t", "u"}), "|u");
}

// Beyond the limit the standard library's padding would overflow the stack.
TEST(Format, HugeWidthOrPrecisionIsMalformed) {
  // Width and precision may be 1024 at most. A conversion beyond that still uses up its arguments:
  // with %*d both the width 8400000 and the value 1 are gone, so the next %d prints 2.
  struct Case {
    std::string format;
    std::vector<Any> args;
    std::string expected;
  } cases[] = {
      {"%9999999999d|%d", {1, 2}, "[ERRFMT]|2"},
      {"%99999999999999999999999s|%s", {"a", "b"}, "[ERRFMT]|b"},
      {"%8400000d", {1}, "[ERRFMT]"},
      {"%.100000000f|%.1f", {1.0, 2.0}, "[ERRFMT]|2.0"},
      {"%.9999999999e", {1.0}, "[ERRFMT]"},
      {"%*d|%d", {8400000, 1, 2}, "[ERRFMT]|2"},
      {"%.*f", {100000000, 1.0}, "[ERRFMT]"},
      {"%1025x", {1u}, "[ERRFMT]"},
      {"%1024d", {1}, std::string(1023, ' ') + "1"},
      {"%.1024f", {0.5}, "0.5" + std::string(1023, '0')},
      {"%99999999", {1}, ""},  // cut short by the end, as before
  };
  for (const auto& c : cases) EXPECT_EQ(F(c.format, c.args), c.expected) << c.format;
}

TEST(Format, IndexOutOfRangeRaises) {
  try {
    F("%[2]d", {1, 2});
    FAIL();
  } catch (const InvalidArgumentException& e) {
    EXPECT_EQ(e.Message(), "Format argument index out of range: %[2]d");
  }
  // An explicit index into an empty list raises even for 0, whereas plain %d there just prints d.
  EXPECT_THROW(F("%[0]d", {}), InvalidArgumentException);
  // 2^64 + 1 must not wrap round to index 1.
  EXPECT_THROW(F("%[18446744073709551617]s", {"a", "b"}), InvalidArgumentException);
}

TEST(Format, AppendsAndOffersAVariadicForm) {
  std::string out = "x=";
  Format(out, "%d", {3});
  EXPECT_EQ(out, "x=3");
  EXPECT_EQ(FormatString("%s:%d", "port", 80), "port:80");
}

}  // namespace
}  // namespace Tessel
