/*
 * Checks the in-memory configuration store, which holds a list of values under a dotted key. The
 * tests fill a store through its setters, then read it back by name, by value or as a whole
 * snapshot. Child names follow from the full keys, so byte order and look-alike prefixes decide
 * what enumeration and removal have to get right.
 */
#include "tessel/foundation/config/memory_configuration.h"

#include <gtest/gtest.h>

#include "config_test_util.h"

namespace Tessel {
namespace {

using Names = std::vector<std::string>;
using Store = Exposed<MemoryConfiguration>;

Names KeysOf(const Configuration& config, const std::string& key = "") {
  Names names{"stale"};  // Keys replaces what was there
  config.Keys(key, names);
  return names;
}

TEST(MemoryConfiguration, EnumeratesNamesInByteOrderOfTheFullKeys) {
  Store store;
  for (const char* key : {"a.b", "a.c.d", "a-x", "b", "\xC3\xA4.x", "z"}) {
    store.SetString(key, "v");
  }
  // "a-x" sorts before "a.b"; the non-ASCII key sorts after "z".
  EXPECT_EQ(KeysOf(store), (Names{"a-x", "a", "b", "z", "\xC3\xA4"}));
  EXPECT_EQ(KeysOf(store, "a"), (Names{"b", "c"}));
  EXPECT_EQ(KeysOf(store, "a.c"), (Names{"d"}));
  EXPECT_EQ(KeysOf(store, "a.c.d"), Names{});
  EXPECT_EQ(KeysOf(store, "nothing"), Names{});

  // Names come in the order of the first key yielding them, without repeats.
  Store spread;
  // '-' (0x2D) sorts before '.' (0x2E), so the keys run a, a-x, a.b and yield a, a-x, a. The
  // repeat is not next to the first a, so comparing with the preceding name alone would let it
  // through.
  for (const char* key : {"a", "a-x", "a.b"}) spread.SetString(key, "v");
  EXPECT_EQ(KeysOf(spread), (Names{"a", "a-x"}));
}

TEST(MemoryConfiguration, RemoveTakesDescendantsButNotLookalikes) {
  Store store;
  for (const char* key : {"a", "a.b", "a.c.d", "a-x", "ab", "b"}) store.SetString(key, "v");
  // a-x lies between a and a.b in byte order, so the keys to remove are not one unbroken run
  // starting at a.
  store.Remove("a");
  EXPECT_EQ(store.Snapshot(), (Contents{{"a-x", {"v"}}, {"ab", {"v"}}, {"b", {"v"}}}));
  // The empty key stands for the root, so everything goes.
  store.Remove("");
  EXPECT_TRUE(store.Snapshot().empty());

  store.SetString("x", "1");
  store.Clear();
  EXPECT_FALSE(store.Has("x"));
}

TEST(MemoryConfiguration, KeysHoldValueLists) {
  Store store;
  store.AddRaw("k", "first");
  store.AddRaw("k", "second");
  EXPECT_EQ(store.GetString("k"), "first");
  std::vector<std::string> values;
  ASSERT_TRUE(store.GetRawList("k", values));
  EXPECT_EQ(values, (Names{"first", "second"}));

  store.SetString("k", "only");
  ASSERT_TRUE(store.GetRawList("k", values));
  EXPECT_EQ(values, Names{"only"});

  store.SetRawList("k", {"x", "y"});
  EXPECT_EQ(store.GetString("k"), "x");

  // An empty list reads as absent but is still a name.
  store.SetRawList("e.f", {});
  EXPECT_FALSE(store.Has("e.f"));
  EXPECT_FALSE(store.GetRawList("e.f", values));
  EXPECT_EQ(KeysOf(store, "e"), Names{"f"});
}

TEST(MemoryConfiguration, AKeyCanHaveAValueAndChildren) {
  Store store;
  store.SetString("a", "1");
  store.SetString("a.b", "2");
  EXPECT_EQ(store.GetString("a"), "1");
  EXPECT_EQ(store.GetString("a.b"), "2");
  EXPECT_EQ(KeysOf(store), Names{"a"});
  EXPECT_EQ(KeysOf(store, "a"), Names{"b"});
}

}  // namespace
}  // namespace Tessel
