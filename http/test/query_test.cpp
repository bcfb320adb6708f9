/*
 * Pins down how a request resource splits into path and parameters, how cookie headers become name
 * and value pairs, and how header names compare. The two parsers are checked by tables of input
 * and expected result. Both take text literally and silently skip parts that do not form one name
 * and one value.
 */
#include <gtest/gtest.h>

#include "tessel/http/http_request.h"

namespace Tessel::Http {
namespace {

TEST(SplitQueryTest, PathBeforeTheFirstQuestionMarkAndWellFormedPairs) {
  struct Case {
    std::string resource;
    std::string path;
    ParamMap params;
  };
  const Case cases[] = {
      {"/a", "/a", {}},
      {"/a?", "/a", {}},
      {"/a?x=1&x=2&y", "/a", {{"x", "1"}}},  // the first occurrence wins
      {"/a?k==v", "/a", {{"k", "v"}}},       // the empty piece between "=" is dropped
      {"/a?&&p=1&&q=2&", "/a", {{"p", "1"}, {"q", "2"}}},
      {"/a?=v&k=&a=b=c", "/a", {}},  // one part, one part, three parts
      {"/a?x=1?y=2", "/a", {}},      // "=" gives three parts
      {"/a?x=1?y", "/a", {{"x", "1?y"}}},
      // Nothing is decoded, "+" stays.
      {"/a%20b?q=a%20b+c&%41=1", "/a%20b", {{"q", "a%20b+c"}, {"%41", "1"}}},
      {"", "", {}},
      {"?x=1", "", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    auto [path, params] = SplitQuery(c.resource);
    EXPECT_EQ(path, c.path) << c.resource;
    EXPECT_EQ(params, c.params) << c.resource;
  }
}

TEST(ParseCookiesTest, SplitsOnSemicolonAndEqualsWithoutTrimming) {
  struct Case {
    HeaderMap headers;
    ParamMap cookies;
  };
  // In the fourth row a=2 loses to the earlier a, the empty part vanishes, b==3 still gives two
  // pieces, c gives one and d=4=5 three, so only a and b remain.
  const Case cases[] = {
      {{}, {}},
      {{{"Cookie", "a=1"}}, {{"a", "1"}}},
      {{{"cookie", "a=1; b=2"}}, {{"a", "1"}, {" b", "2"}}},  // the name keeps its space
      {{{"COOKIE", "a=1;a=2;;b==3;c;d=4=5"}}, {{"a", "1"}, {"b", "3"}}},
      {{{"Set-Cookie", "a=1"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookies(c.headers), c.cookies);
}

TEST(HeaderMapTest, NamesCompareIgnoringAsciiCase) {
  HeaderMap headers{{"Content-Type", "text/plain"}};
  EXPECT_EQ(headers.count("content-type"), 1u);
  EXPECT_EQ(headers.count("CONTENT-TYPE"), 1u);
  EXPECT_EQ(headers.count("Content-Typ"), 0u);
  // Assigning through another spelling reaches the existing entry, so the size stays 1.
  headers["content-TYPE"] = "x";
  EXPECT_EQ(headers.size(), 1u);
}

}  // namespace
}  // namespace Tessel::Http
