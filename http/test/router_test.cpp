#include "tessel/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tessel::Http {
namespace {

// A tree of named handlers: Find tells which one a URI reaches ("" for none).
class Tree {
 public:
  explicit Tree(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) tree_.Add(p, std::make_shared<std::string>(p));
  }
  std::string Find(const std::string& uri) const {
    auto found = tree_.Find(uri);
    return found ? *found : "none";
  }

 private:
  UriHandlerTree<std::string> tree_;
};

struct Lookup {
  std::vector<std::string> patterns;
  std::string uri;
  std::string expected;  // the pattern whose handler is found
};

TEST(UriHandlerTreeTest, FindsByWholeSegmentsWithoutBacktracking) {
  const Lookup cases[] = {
      // The root: the empty pattern and "/" are the same node.
      {{"/"}, "/", "/"},
      {{"/"}, "", "/"},
      {{"/"}, "//", "/"},
      {{""}, "/", ""},
      {{"/a/b"}, "/a/b", "/a/b"},
      {{"/a/b"}, "/a/b/", "/a/b"},
      {{"/a/b"}, "//a//b", "/a/b"},
      {{"/a/b"}, "/a", "none"},
      {{"/a/b"}, "/a/b/c", "none"},
      // Raw bytes: no case folding, no decoding, the query is part of a segment.
      {{"/a"}, "/A", "none"},
      {{"/a b"}, "/a%20b", "none"},
      {{"/a%20b"}, "/a%20b", "/a%20b"},
      {{"/chat"}, "/chat?room=1", "none"},
      // A wildcard matches its own node and anything below it.
      {{"/api/*"}, "/api", "/api/*"},
      {{"/api/*"}, "/api/docs/x", "/api/*"},
      {{"/api/*"}, "/other", "none"},
      {{"/*"}, "/anything/at/all", "/*"},
      // No backtracking to an ancestor's wildcard.
      {{"/api/*", "/api/docs/items"}, "/api/docs/other", "none"},
      {{"/api/*", "/api/docs/items"}, "/api/x", "/api/*"},
      {{"/api/*", "/api/docs/items"}, "/api/docs/items", "/api/docs/items"},
      {{"/api/*", "/api/docs/items"}, "/api/docs", "none"},
      // The exact handler wins over the wildcard of the same node.
      {{"/api/*", "/api"}, "/api", "/api"},
      {{"/api/*", "/api"}, "/api/x", "/api/*"},
      // A "*" that is not the last segment is an ordinary segment.
      {{"/a/*/b"}, "/a/x/b", "none"},
      {{"/a/*/b"}, "/a/*/b", "/a/*/b"},
  };
  for (const auto& c : cases) {
    std::string patterns;
    for (const auto& p : c.patterns) patterns += p + " ";
    EXPECT_EQ(Tree(c.patterns).Find(c.uri), c.expected)
        << "patterns " << patterns << "uri \"" << c.uri << "\"";
  }
}

TEST(UriHandlerTreeTest, ASecondRegistrationReplacesTheFirst) {
  UriHandlerTree<int> tree;
  tree.Add("/x", std::make_shared<int>(1));
  tree.Add("/x/", std::make_shared<int>(2));
  ASSERT_TRUE(tree.Find("/x"));
  EXPECT_EQ(*tree.Find("/x"), 2);
}

// A handler that carries a name, so a test can tell which one was found.
struct Named {
  std::string name;
  void operator()(const HttpRequest&, HttpResponse&) const {}
};

class RouterTest : public ::testing::Test {
 protected:
  static HttpHandlerPair Handler(const std::string& name) {
    return {std::make_shared<HttpHandler>(Named{name}), nullptr};
  }
  std::string Which(const std::string& path, std::optional<HttpMethod> method) const {
    auto found = router_.FindHttpHandler(path, method);
    return found ? found->first->target<Named>()->name : "none";
  }

  Router router_;
};

TEST_F(RouterTest, MethodTreeFirstThenAnyMethodTree) {
  router_.AddHttpHandler(HttpMethod::Get, "/x", Handler("get x"));
  router_.AddAnyMethodHandler("/x", Handler("any x"));
  router_.AddHttpHandler(HttpMethod::Get, "/a/*", Handler("get a/*"));
  router_.AddAnyMethodHandler("/a/b", Handler("any a/b"));
  router_.AddHttpHandler(HttpMethod::Post, "/only-post", Handler("post"));

  EXPECT_EQ(Which("/x", HttpMethod::Get), "get x");
  EXPECT_EQ(Which("/x", HttpMethod::Post), "any x");
  EXPECT_EQ(Which("/x", std::nullopt), "any x");  // OPTIONS, PATCH, ...
  // A method tree's wildcard wins over an exact any-method handler.
  EXPECT_EQ(Which("/a/b", HttpMethod::Get), "get a/*");
  EXPECT_EQ(Which("/a/b", HttpMethod::Put), "any a/b");
  EXPECT_EQ(Which("/only-post", HttpMethod::Get), "none");
  EXPECT_EQ(Which("/only-post", HttpMethod::Post), "post");
}

TEST(ParseHttpMethodTest, ExactNamesOnly) {
  EXPECT_EQ(ParseHttpMethod("GET"), HttpMethod::Get);
  EXPECT_EQ(ParseHttpMethod("POST"), HttpMethod::Post);
  EXPECT_EQ(ParseHttpMethod("HEAD"), HttpMethod::Head);
  EXPECT_EQ(ParseHttpMethod("DELETE"), HttpMethod::Delete);
  EXPECT_EQ(ParseHttpMethod("PUT"), HttpMethod::Put);
  for (const char* other : {"get", "GET ", "OPTIONS", "PATCH", ""}) {
    EXPECT_EQ(ParseHttpMethod(other), std::nullopt) << other;
  }
}

TEST(RouterWebsocketTest, EachKindHasItsOwnTreeAndAnyOfThemKnowsAResource) {
  Router router;
  auto noop = [](const std::shared_ptr<WebsocketConnection>&) {};
  router.AddOpenHandler("/open", noop);
  router.AddCloseHandler("/close", noop);
  router.AddMessageHandler(
      "/message", [](const std::shared_ptr<WebsocketConnection>&, const std::string&, bool) {});
  router.AddValidateHandler("/validate",
                            [](const std::shared_ptr<WebsocketConnection>&) { return true; });

  EXPECT_TRUE(router.FindOpenHandler("/open"));
  EXPECT_FALSE(router.FindOpenHandler("/close"));
  EXPECT_TRUE(router.FindCloseHandler("/close"));
  EXPECT_TRUE(router.FindMessageHandler("/message"));
  EXPECT_FALSE(router.FindMessageHandler("/open"));
  EXPECT_TRUE(router.FindValidateHandler("/validate"));
  for (const char* known : {"/open", "/close", "/message", "/validate"}) {
    EXPECT_TRUE(router.HasWebsocketHandler(known)) << known;
  }
  EXPECT_FALSE(router.HasWebsocketHandler("/other"));
  EXPECT_FALSE(router.HasWebsocketHandler("/open?x=1"));
}

}  // namespace
}  // namespace Tessel::Http
