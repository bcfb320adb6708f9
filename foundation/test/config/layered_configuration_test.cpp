/*
 * Covers a configuration that stacks several stores and answers from the first one, in priority
 * order, that has the key. Lower numbers are asked first, and references inside a value are
 * resolved against the whole stack, not just the layer that holds it. Writes and removals touch
 * writeable layers alone, so a removed override lets the value beneath show again. The tests keep
 * shared pointers to the layers in order to check which of them a write reached.
 */
#include "tessel/foundation/config/layered_configuration.h"

#include <gtest/gtest.h>

#include <memory>

#include "config_test_util.h"
#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

using Names = std::vector<std::string>;

std::shared_ptr<MemoryConfiguration> Layer(
    std::initializer_list<std::pair<const char*, const char*>> values) {
  auto layer = std::make_shared<MemoryConfiguration>();
  for (const auto& [key, value] : values) layer->SetString(key, value);
  return layer;
}

// The layers of the application: writeable memory, read-only internal and
// read-only system keys.
class LayeredTest : public ::testing::Test {
 protected:
  // The layers are added out of order on purpose: the priorities -100, 1 and 100 must decide the
  // search order, l1, l2, l3, not the sequence of the calls.
  LayeredTest() {
    config.Add(l3, false, 100);
    config.Add(l1, true, -100);
    config.Add(l2, "INTERNAL", false, 1);
  }

  std::shared_ptr<MemoryConfiguration> l1 = Layer({});
  std::shared_ptr<MemoryConfiguration> l2 = Layer({{"x", "1"}, {"dir", "/opt/app"}});
  std::shared_ptr<MemoryConfiguration> l3 = Layer({{"x", "2"}, {"system.os", "linux"}});
  LayeredConfiguration config;
};

// Both read-only layers hold x, and l2 with priority 1 is asked before l3 with 100. The write
// cannot change either, so it creates an override in l1.
TEST_F(LayeredTest, LowestPriorityAnswersWritesGoToTheWriteableLayer) {
  EXPECT_EQ(config.GetString("x"), "1");
  config.SetString("x", "3");
  EXPECT_EQ(l1->GetString("x"), "3");
  EXPECT_EQ(l2->GetString("x"), "1");
  EXPECT_EQ(config.GetString("x"), "3");

  config.Remove("x");
  EXPECT_FALSE(l1->Has("x"));
  EXPECT_EQ(config.GetString("x"), "1");
  // Only read-only layers hold it now: nothing more is removed.
  config.Remove("x");
  EXPECT_EQ(config.GetString("x"), "1");
}

// The path is stored in l2, but `${dir}` starts again at the top of the stack. Overriding dir in
// l1 therefore changes log.path without touching it.
TEST_F(LayeredTest, ReferencesResolveAcrossLayers) {
  l2->SetString("log.path", "${dir}/log");
  EXPECT_EQ(config.GetString("log.path"), "/opt/app/log");
  config.SetString("dir", "/data");
  EXPECT_EQ(config.GetString("log.path"), "/data/log");
  EXPECT_EQ(config.GetString("system.os"), "linux");
}

// Labels are case-sensitive, and an unknown one gives a null pointer. The second layer with the
// same label has priority 2 and comes after l2.
TEST_F(LayeredTest, FindReturnsTheFirstLayerWithTheLabel) {
  EXPECT_EQ(config.Find("INTERNAL"), l2);
  EXPECT_EQ(config.Find("internal"), nullptr);
  auto second = Layer({});
  config.Add(second, "INTERNAL", false, 2);
  EXPECT_EQ(config.Find("INTERNAL"), l2);
}

// Names are sorted within a layer and the layers follow in search order: l1 gives os and user, l2
// adds arch, and the os of l3 is already there.
TEST_F(LayeredTest, KeysAreTheUnionInFirstSeenOrder) {
  l1->SetString("system.user", "me");
  l1->SetString("system.os", "mine");
  l2->SetString("system.arch", "x64");
  Names names;
  config.Keys("system", names);
  EXPECT_EQ(names, (Names{"os", "user", "arch"}));
  // The same vector is passed again and ends up with the top-level names alone, so Keys replaces
  // what it held.
  config.Keys(names);
  EXPECT_EQ(names, (Names{"system", "dir", "x"}));
}

TEST_F(LayeredTest, ViewReadsASectionAcrossLayers) {
  l2->SetString("rpc.main.port", "7000");
  l3->SetString("threads", "4");
  ConfigurationView view("rpc.main", config);
  EXPECT_EQ(view.GetInt("port"), 7000);
  EXPECT_EQ(view.GetInt("threads"), 4);
  // The view turns port into rpc.main.port; the stack then picks the layer, which is l1 as the
  // sole writeable one.
  view.SetInt("port", 7001);
  EXPECT_EQ(l1->GetString("rpc.main.port"), "7001");
}

// Among the two layers of priority 0 the later one is asked first, so k is "second". A key missing
// there falls to its equal before the layer of priority 1: a is "first", not "high".
TEST(LayeredConfiguration, AsksByPriorityAndLastAddedFirstAmongEquals) {
  LayeredConfiguration config;
  config.Add(Layer({{"k", "first"}, {"a", "first"}}), false, 0);
  config.Add(Layer({{"k", "second"}, {"b", "second"}}), false, 0);
  config.Add(Layer({{"k", "high"}, {"a", "high"}, {"c", "high"}}), false, 1);
  config.Add(Layer({{"low", "low"}}), false, -1);
  EXPECT_EQ(config.GetString("k"), "second");
  EXPECT_EQ(config.GetString("a"), "first");
  EXPECT_EQ(config.GetString("b"), "second");
  EXPECT_EQ(config.GetString("c"), "high");
  EXPECT_EQ(config.GetString("low"), "low");
}

TEST(LayeredConfiguration, WritesGoToTheWriteableLayerThatHasTheKey) {
  auto front = Layer({});
  auto back = Layer({{"k", "old"}});
  LayeredConfiguration config;
  config.Add(front, true, -10);
  config.Add(back, true, 0);
  // Although front is asked first and is writeable, the value is updated in back, where the key
  // already exists. A key found nowhere goes to the first writeable layer.
  config.SetString("k", "new");
  EXPECT_EQ(back->GetString("k"), "new");
  EXPECT_FALSE(front->Has("k"));
  config.SetString("fresh", "1");
  EXPECT_TRUE(front->Has("fresh"));
  config.Remove("k");
  EXPECT_FALSE(back->Has("k"));
}

TEST(LayeredConfiguration, WithoutWriteableLayerWritesFailAndChangeNothing) {
  auto only = Layer({{"x", "1"}});
  LayeredConfiguration config;
  config.Add(only, false, 0);
  try {
    config.SetString("x", "2");
    FAIL();
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.Message(), "No writeable configuration object to store the property: x");
  }
  EXPECT_THROW(config.SetInt("y", 1), NotFoundException);
  EXPECT_EQ(config.GetString("x"), "1");
  EXPECT_FALSE(config.Has("y"));

  LayeredConfiguration empty;
  EXPECT_THROW(empty.SetString("x", "1"), NotFoundException);
  EXPECT_FALSE(empty.Has("x"));
}

// A null layer is refused when it is added, before any lookup could reach it.
TEST(LayeredConfiguration, RejectsAnEmptyLayer) {
  LayeredConfiguration config;
  EXPECT_THROW(config.Add(nullptr, true, 0), InvalidArgumentException);
}

}  // namespace
}  // namespace Tessel
