/*
 * Pins down how a key-value store reads, converts and writes its text, using the in-memory store
 * so that no file is involved. Values are stored as given; a read looks up the key, expands
 * `${name}` references and then converts the result, so a failure in an early step surfaces
 * through the typed getters as well. The view tests put a prefix in front of the same store and
 * check where reads fall back and where writes land. Each test builds its own store, and the
 * table-driven ones overwrite a single key per case while helper keys stay in place.
 */
#include "tessel/foundation/config/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/foundation/exception.h"
#include "tessel/testing/helpers.h"

using ::testing::HasSubstr;

namespace Tessel {
namespace {

using Testing::MessageOf;

// Expansion is recursive: `${nested}${b}` first yields `<${b}>`, whose inner reference gives
// `<1>`, and the second reference appends 1. A name that is not found is put back with its braces,
// which is why the unterminated `${` comes out one character longer than it went in.
TEST(ConfigurationExpansion, ReferencesExpandOrStayLiteral) {
  MemoryConfiguration config;
  config.SetString("b", "1");
  config.SetString("nested", "<${b}>");
  config.SetString("a.b", "dotted");
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"x${b}y", "x1y"},
      {"x${missing}y", "x${missing}y"},
      {"${nested}${b}", "<1>1"},
      {"${a.b}", "dotted"},
      {"cost $5 ${", "cost $5 ${}"},  // unterminated: the empty name, which is absent
      {"x${b", "x1"},                 // unterminated: the name runs to the end
      {"$$${b}$", "$$1$"},
      {"${ b}", "${ b}"},  // names are taken verbatim
      {"${B}", "${B}"},
      {"${}", "${}"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    config.SetString("v", c.value);
    EXPECT_EQ(config.GetString("v"), c.expected) << c.value;
  }
}

// Storing the self-reference succeeds, because references are looked at on reads. The read then
// follows a to a until the nesting limit stops it with an exception.
TEST(ConfigurationExpansion, SelfReferenceHitsTheDepthLimit) {
  MemoryConfiguration config;
  config.SetString("a", "${a}");
  EXPECT_EQ(MessageOf<CircularReferenceException>([&] { config.GetString("a"); }),
            "Too many property references encountered");
  // Has looks for the key without expanding its value, so it answers even where GetString throws.
  EXPECT_TRUE(config.Has("a"));
  // Only an absent key gives the default; the other failures propagate.
  EXPECT_THROW(config.GetString("a", "d"), CircularReferenceException);
  EXPECT_THROW(config.GetInt("a", 1), CircularReferenceException);
  EXPECT_THROW(config.GetUInt("a", 1), CircularReferenceException);
  EXPECT_THROW(config.GetBool("a", true), CircularReferenceException);
}

// The limit counts nesting along one chain. k0 to k8 each point at the next key, so reading k0
// follows nine references before it reaches the plain text in k9.
TEST(ConfigurationExpansion, NineNestedReferencesResolveATenthFails) {
  MemoryConfiguration config;
  for (int i = 0; i < 9; ++i) {
    config.SetString("k" + std::to_string(i), "${k" + std::to_string(i + 1) + "}");
  }
  config.SetString("k9", "v");
  EXPECT_EQ(config.GetString("k0"), "v");
  EXPECT_EQ(config.GetString("k1"), "v");

  // The chain is now one longer: k0 needs ten references and fails, while k1 needs nine and still
  // resolves, here to the empty text of k10.
  config.SetString("k9", "${k10}");
  config.SetString("k10", "");  // fails whatever the tenth value holds
  EXPECT_THROW(config.GetString("k0"), CircularReferenceException);
  EXPECT_EQ(config.GetString("k1"), "");
}

// Each key refers to the next one ten times: nine levels make 10^9 copies of
// the last value, or 10^9 lookups when it is empty.
void FanOut(MemoryConfiguration& config, const std::string& last) {
  for (int i = 0; i < 9; ++i) {
    std::string value;
    for (int n = 0; n < 10; ++n) value += "${k" + std::to_string(i + 1) + "}";
    config.SetString("k" + std::to_string(i), value);
  }
  config.SetString("k9", last);
}

// Nesting stays at nine here, so the depth limit does not trigger and a separate bound has to stop
// the work. The empty last value matters: the result would never grow, so a bound on the length of
// the output alone would let the billion lookups run.
TEST(ConfigurationExpansion, ReferencesThatFanOutHitTheSizeLimit) {
  for (const std::string last : {"0123456789", ""}) {
    MemoryConfiguration config;
    FanOut(config, last);
    EXPECT_EQ(MessageOf<CircularReferenceException>([&] { config.GetString("k0"); }),
              "Expanded property value too large")
        << "last value '" << last << "'";
    EXPECT_THROW(config.GetString("k0", "d"), CircularReferenceException);
    std::string ten;  // one level down is fine
    for (int n = 0; n < 10; ++n) ten += last;
    // k8 refers to k9 ten times and to nothing else, so it expands to 100 characters, or to none
    // for the empty value.
    EXPECT_EQ(config.GetString("k8"), ten);
  }
}

TEST(ConfigurationExpansion, LargeValuesWithinTheSizeLimitExpand) {
  MemoryConfiguration config;
  // A value read directly counts for nothing, however long.
  config.SetString("big", std::string(4 << 20, 'b'));
  EXPECT_EQ(config.GetString("big").size(), size_t{4} << 20);
  // References may add up to 1 MiB.
  config.SetString("kilo", std::string(1000, 'k'));
  std::string thousand;
  // 1000 references of 1000 characters each add 1,000,000 characters, just under the limit of
  // 1,048,576.
  for (int n = 0; n < 1000; ++n) thousand += "${kilo}";
  config.SetString("mega", thousand);
  EXPECT_EQ(config.GetString("mega"), std::string(1000 * 1000, 'k'));
  // The same 4 MiB value that reads fine directly is too large once it arrives through a single
  // reference.
  config.SetString("over", "${big}");
  EXPECT_THROW(config.GetString("over"), CircularReferenceException);
}

// An absent key throws with the key as the message, unless the caller passes a default, which then
// comes back unchanged. Has and Remove treat absence as an ordinary outcome.
TEST(ConfigurationRead, AbsentKeys) {
  MemoryConfiguration config;
  EXPECT_EQ(MessageOf<NotFoundException>([&] { config.GetString("no.such"); }), "no.such");
  EXPECT_THROW(config.GetInt("no.such"), NotFoundException);
  EXPECT_THROW(config.GetUInt("no.such"), NotFoundException);
  EXPECT_THROW(config.GetBool("no.such"), NotFoundException);
  EXPECT_EQ(config.GetString("no.such", "d"), "d");
  EXPECT_EQ(config.GetInt("no.such", -7), -7);
  EXPECT_EQ(config.GetUInt("no.such", 7u), 7u);
  EXPECT_TRUE(config.GetBool("no.such", true));
  EXPECT_FALSE(config.Has("no.such"));
  config.Remove("no.such");  // nothing to do, nothing raised
}

TEST(ConfigurationRead, ErrorsCarryTheThrowersFileAndLine) {
  MemoryConfiguration config;
  try {
    config.GetString("absent");
    // FAIL records the failure and returns from the test; by default it does not throw, so the
    // catch block below cannot hide it.
    FAIL();
  } catch (const NotFoundException& e) {
    // Only the file name is compared, since the directory part of a source path depends on how the
    // build invokes the compiler.
    EXPECT_THAT(e.File(), HasSubstr("configuration.cpp"));
    EXPECT_GT(e.Line(), 0);
  }
}

TEST(ConfigurationConvert, Integers) {
  MemoryConfiguration config;
  // The reference is stored before its target exists. That works because zero is looked up when
  // ten is read, giving "10".
  config.SetString("ten", "1${zero}");
  config.SetString("zero", "0");
  const struct {
    const char* text;
    int32_t expected;
  } ints[] = {
      {"0x1F", 31},   {"0X10", 16},
      {" 42", 42},    {"42abc", 42},
      {"-5", -5},     {"+7", 7},
      {"\t\n9", 9},   {"2147483647", INT_MAX},
      {"${ten}", 10}, {"-2147483648", INT_MIN},
  };
  // Leading white space is skipped, a 0x prefix selects base 16 (0x1F is 16 + 15 = 31), and text
  // after the digits is ignored. The second read passes a default of 1 to show that a present key
  // wins over it.
  for (const auto& c : ints) {
    config.SetString("n", c.text);
    EXPECT_EQ(config.GetInt("n"), c.expected) << c.text;
    EXPECT_EQ(config.GetInt("n", 1), c.expected) << c.text;
  }
  const struct {
    const char* text;
    uint32_t expected;
  } uints[] = {
      {"4294967295", 4294967295u}, {"0xFFFFFFFF", 4294967295u}, {"0", 0u}, {"${ten}", 10u}};
  for (const auto& c : uints) {
    config.SetString("n", c.text);
    EXPECT_EQ(config.GetUInt("n"), c.expected) << c.text;
  }
}

// A value outside the range of the target type is an error, neither clamped nor wrapped. The
// signed getter therefore rejects 0xFFFFFFFF, which the unsigned one reads as 4294967295. For
// empty text the message drops the colon, as there is nothing to quote.
TEST(ConfigurationConvert, IntegerFailuresNameTheText) {
  MemoryConfiguration config;
  const struct {
    const char* text;
    bool is_unsigned;
    const char* message;
  } cases[] = {
      {"abc", false, "Not a number: abc"},
      {"", false, "Not a number"},
      {"2147483648", false, "Not a number: 2147483648"},
      {"-2147483649", false, "Not a number: -2147483649"},
      {"0xFFFFFFFF", false, "Not a number: 0xFFFFFFFF"},
      {"4294967296", true, "Not a number: 4294967296"},
      {"-1", true, "Not a number: -1"},  // does not fit, rather than wrapping
      {"x1", true, "Not a number: x1"},
  };
  for (const auto& c : cases) {
    config.SetString("k", c.text);
    if (c.is_unsigned) {
      EXPECT_EQ(MessageOf<SyntaxException>([&] { config.GetUInt("k"); }), c.message);
      // The default is only for an absent key.
      EXPECT_EQ(MessageOf<SyntaxException>([&] { config.GetUInt("k", 7u); }), c.message);
    } else {
      EXPECT_EQ(MessageOf<SyntaxException>([&] { config.GetInt("k"); }), c.message);
      EXPECT_EQ(MessageOf<SyntaxException>([&] { config.GetInt("k", 7); }), c.message);
    }
  }
}

// Words match in any letter case, and a string of digits counts as true unless its number is zero:
// 007 is true, 000 is false.
TEST(ConfigurationConvert, Booleans) {
  MemoryConfiguration config;
  config.SetString("yes", "Yes");
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"TRUE", true}, {"Yes", true},    {"on", true},     {"12", true},
      {"007", true},  {"${yes}", true}, {"0", false},     {"000", false},
      {"off", false}, {"No", false},    {"FaLsE", false},
  };
  for (const auto& c : cases) {
    config.SetString("b", c.text);
    EXPECT_EQ(config.GetBool("b"), c.expected) << c.text;
    // The default is the opposite of the expected result, so a getter that wrongly fell back to it
    // would be noticed.
    EXPECT_EQ(config.GetBool("b", !c.expected), c.expected) << c.text;
  }
}

// Unlike the integer getters, GetBool with a default also returns it when the key is present but
// its text is no boolean. A sign, a decimal point or a leading blank already makes the text
// unusable.
TEST(ConfigurationConvert, NonBooleansThrowOrGiveTheDefault) {
  MemoryConfiguration config;
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"maybe", "Cannot convert to boolean: maybe"},
      {"", "Cannot convert to boolean"},  // empty text is not a number
      {" true", "Cannot convert to boolean:  true"},
      {"-1", "Cannot convert to boolean: -1"},
      {"1.0", "Cannot convert to boolean: 1.0"},
  };
  for (const auto& c : cases) {
    config.SetString("k", c.text);
    EXPECT_EQ(MessageOf<SyntaxException>([&] { config.GetBool("k"); }), c.message);
    EXPECT_TRUE(config.GetBool("k", true)) << c.text;
    EXPECT_FALSE(config.GetBool("k", false)) << c.text;
  }
  // A digit string beyond the int range is not a syntax error.
  config.SetString("k", "99999999999");
  // The text consists of digits, so it is taken as a number and overflows. That exception passes
  // through the overload with a default too, so callers cannot count on the default for such
  // values.
  EXPECT_THROW(config.GetBool("k"), std::out_of_range);
  EXPECT_THROW(config.GetBool("k", true), std::out_of_range);
}

TEST(ConfigurationWrite, SetIntIsDecimalText) {
  MemoryConfiguration config;
  config.SetInt("n", -5);
  EXPECT_EQ(config.GetString("n"), "-5");
  config.SetInt("n", INT_MIN);
  EXPECT_EQ(config.GetString("n"), "-2147483648");
  config.SetString("n", "${n}");  // stored as given, expanded only on reads
  EXPECT_TRUE(config.Has("n"));
}

// The view asks for svc.port before port, so it answers 1 and not 2. The same order applies inside
// references: svc.url gives h:1 through the view, whereas the store itself would expand `${port}`
// to 2.
TEST(ConfigurationView, ReadsTheSectionWithTopLevelFallback) {
  MemoryConfiguration store;
  store.SetString("svc.port", "1");
  store.SetString("port", "2");
  store.SetString("host", "h");
  store.SetString("svc.url", "${host}:${port}");
  ConfigurationView view("svc", store);

  EXPECT_EQ(view.GetInt("port"), 1);
  EXPECT_EQ(view.GetString("host"), "h");
  EXPECT_TRUE(view.Has("host"));
  EXPECT_FALSE(view.Has("none"));
  // References resolve through the view, with its fallback.
  EXPECT_EQ(view.GetString("url"), "h:1");

  // Writes do not fall back. The host read above came from the top level, but the new value goes
  // to svc.host and leaves the shared key alone.
  view.SetString("host", "svc-host");
  EXPECT_EQ(store.GetString("svc.host"), "svc-host");
  EXPECT_EQ(store.GetString("host"), "h");

  std::vector<std::string> names;
  // The host name is listed because of the write above. Names come without the prefix and in key
  // order, not in the order they were stored.
  view.Keys(names);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "url"}));

  // Removal never falls back: the top-level key shows through again.
  view.Remove("port");
  EXPECT_FALSE(store.Has("svc.port"));
  EXPECT_EQ(view.GetInt("port"), 2);
}

// Each view adds its prefix and hands the longer key to the one below, which applies its own
// fallback before the outer view tries the bare name. With a.b.c gone, the lookup of c passes
// a.b.c and b.c and then finds a.c.
TEST(ConfigurationView, NestsAndAcceptsAnEmptyPrefix) {
  MemoryConfiguration store;
  store.SetString("a.b.c", "abc");
  store.SetString("a.c", "ac");
  store.SetString("d", "d");
  ConfigurationView a("a", store);
  ConfigurationView ab("b", a);
  EXPECT_EQ(ab.GetString("c"), "abc");
  EXPECT_EQ(ab.GetString("d"), "d");  // a.b.d, b.d, a.d, then d
  store.Remove("a.b.c");
  EXPECT_EQ(ab.GetString("c"), "ac");

  ConfigurationView whole("", store);
  EXPECT_EQ(whole.GetString("a.c"), "ac");
  std::vector<std::string> names;
  // Keys gives the first segment of longer keys: a is listed although it has no value of its own.
  whole.Keys(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace Tessel
