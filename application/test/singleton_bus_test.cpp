// The single-instance guard, across real processes, and the message bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/message_bus_system.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/named_event.h"
#include "test_app_node.h"

namespace Tessel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::Node;

// Checks the single-instance guard and the message bus. The guard's name is first computed in
// process from configuration keys; after that real copies of the test program compete for it.
// Those tests wait until the first copy is in Main before they run a second, since otherwise
// either could take the name. The bus is mostly called directly, with handlers that append to a
// shared list whose order the tests compare, and one child process covers the time-out.
TEST(SingletonNameTest, FromTheNameKeyOrThePath) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string name;
  } cases[] = {
      {{{"application.singleton", "true"}, {"application.path", "D:\\Apps\\Tool.exe"}},
       "Global\\d:_apps_tool.exe"},
      {{{"application.singleton", "true"}, {"application.path", "/Opt/Apps/Tool"}},
       "Global\\_opt_apps_tool"},
      {{{"application.singleton", "true"}, {"application.singletonname", "My Tool"}},
       "Global\\my tool"},
      {{{"application.singleton", "true"},
        {"application.singletonname", ""},
        {"application.path", "/x"}},
       ""},
      {{{"application.singleton", "false"}, {"application.singletonname", "x"}}, ""},
      {{{"application.path", "/x"}}, ""},
  };
  for (const auto& c : cases) {
    MemoryConfiguration config;
    for (const auto& [key, value] : c.keys) config.SetString(key, value);
    // A path is lower-cased and its separators become underscores, so "/Opt/Apps/Tool" gives
    // "_opt_apps_tool" behind the "Global\\" prefix. A configured name is lower-cased but keeps
    // its space. An empty configured name wins over the path and gives no name at all; the path
    // counts only when that key is absent.
    EXPECT_EQ(SingletonSystem::EventName(config), c.name) << c.name;
  }
}

// Two copies of one installation, the guard on.
class SingletonProcessTest : public ::testing::Test {
 protected:
  SingletonProcessTest() { first_.SetEnv("TEST_APP_SINGLETON", "exit"); }
  // The process id keeps test runs that overlap from sharing a guard. Both copies read the same
  // ini, so within one test they do compete. The function is static because it is called while the
  // fixture's member is still being constructed.
  static std::string Ini() {
    return "[application]\nsingleton=true\nsingletonname=tessel-test-" +
           std::to_string(Process::Current()->Id()) + "\n";
  }
  Node first_{Ini(), "wait"};
};

TEST_F(SingletonProcessTest, ASecondCopyTellsTheFirstAndEnds) {
  first_.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return first_.Waiting(); }));
  Testing::ChildResult second = first_.RunAnother("");
  EXPECT_EQ(second.exitCode, kExitAlreadyRunning) << second.err;
  // Main starts by printing "args:", so output that holds nothing else shows that the second copy
  // ended before it.
  EXPECT_EQ(second.out, "duplicate\n") << "Main never ran";
  // The activation crosses from one process to the other and may arrive after the second copy has
  // ended, so it is polled for. The same comparison after Stop shows that no second activation
  // followed.
  ASSERT_TRUE(Testing::Eventually([&] { return first_.Out() == "activated\n"; })) << first_.Out();
  first_.Stop();
  EXPECT_EQ(first_.Out(), "activated\n");
  EXPECT_EQ(first_.Result().exitCode, 0);
  EXPECT_EQ(Testing::ThreadsNamed("SingletonSystem"), 0);
}

TEST_F(SingletonProcessTest, ADuplicateHandlerMayLetTheSecondRunOn) {
  first_.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return first_.Waiting(); }));
  // A running process keeps the environment it was started with, so this reaches only the second
  // copy, whose duplicate handler now returns false.
  first_.SetEnv("TEST_APP_SINGLETON", "stay");
  Testing::ChildResult second = first_.RunAnother("");
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("duplicate\nargs:\n"));
}

TEST_F(SingletonProcessTest, AKilledFirstCopyFreesTheName) {
  first_.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return first_.Waiting(); }));
  // A killed process runs no clean-up of its own, so the name must come free without its help.
  first_.Kill();
  first_.Start();  // a new first copy
  // If the name were still held, the new copy would end as a duplicate and never get to waiting.
  // The run after this shows that it holds the name in turn.
  ASSERT_TRUE(Testing::Eventually([&] { return first_.Waiting(); }));
  EXPECT_EQ(first_.RunAnother("").exitCode, kExitAlreadyRunning);
}

TEST(SingletonOffTest, AnEmptyNameTurnsTheGuardOff) {
  Node first("[application]\nsingleton=true\nsingletonname=\n", "wait");
  first.Start();
  ASSERT_TRUE(Testing::Eventually([&] { return first.Waiting(); }));
  Testing::ChildResult second = first.RunAnother("");
  EXPECT_EQ(second.exitCode, 0) << second.err;
  // Without a name there is nothing to compete for, so the second copy reaches Main while the
  // first is still waiting.
  EXPECT_THAT(second.out, HasSubstr("args:\n"));
}

// The bus reached directly: it needs no configuration.
class MessageBusTest : public ::testing::Test {
 protected:
  using Any = Tessel::Any;
  MessageBusSystem bus_;
  std::vector<std::string> calls_;
  // The handler reads its first argument back as a std::string, so tests must publish std::string
  // objects and not bare literals. It keeps a pointer to the fixture and must not run after the
  // fixture is gone.
  Component::MessageBus::Handler Recorder(const std::string& name) {
    return [this, name](Any a, Any) { calls_.push_back(name + ":" + AnyCast<std::string>(a)); };
  }
};

TEST_F(MessageBusTest, HandlersOfAKeyRunInSubscriptionOrder) {
  EXPECT_EQ(bus_.Subscribe(5, Recorder("first")), 1);
  EXPECT_EQ(bus_.Subscribe(5, Recorder("second")), 2);
  // The pair (5, 1) is a key of its own: publishing 5 does not reach it, and publishing (5, 1)
  // does not reach the handlers of 5. The subscription numbers still come from one common
  // sequence.
  EXPECT_EQ(bus_.Subscribe(5, 1, Recorder("pair")), 3);
  bus_.Publish(5, std::string("x"), 0);
  EXPECT_THAT(calls_, ElementsAre("first:x", "second:x"));
  bus_.Publish(5, 1, std::string("y"), 0);
  EXPECT_THAT(calls_, ElementsAre("first:x", "second:x", "pair:y"));
  bus_.Publish(6, std::string("nobody"), 0);
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(MessageBusTest, UnsubscribingRemovesOnlyWhatItNames) {
  int first = bus_.Subscribe(7, Recorder("one"));
  bus_.Subscribe(7, Recorder("two"));
  bus_.Subscribe(7, 2, Recorder("pair"));
  // A number that was never given out is ignored.
  bus_.Unsubscribe(12345);
  bus_.Unsubscribe(first);
  bus_.Publish(7, std::string("a"), 0);
  EXPECT_THAT(calls_, ElementsAre("two:a"));
  bus_.UnsubscribeAll(7);
  bus_.Publish(7, 2, std::string("b"), 0);
  EXPECT_THAT(calls_, ElementsAre("two:a", "pair:b")) << "(7, 2) outlives UnsubscribeAll(7)";
  bus_.Subscribe(7, Recorder("three"));
  bus_.UnsubscribeAll(7, 2);
  bus_.Publish(7, std::string("c"), 0);
  bus_.Publish(7, 2, std::string("d"), 0);
  EXPECT_THAT(calls_, ElementsAre("two:a", "pair:b", "three:c"));
  bus_.Clear();
  bus_.Publish(7, std::string("e"), 0);
  EXPECT_EQ(calls_.size(), 3u);
  // Four subscriptions came before: "one" is 1, "two" 2, "pair" 3 and "three" 4. Clear removes
  // them but does not restart the count, so an old number can never remove a newer handler.
  EXPECT_EQ(bus_.Subscribe(7, Recorder("again")), 5) << "numbers are never reused";
}

TEST_F(MessageBusTest, AHandlerMayChangeSubscriptionsWhileItRuns) {
  int self = 0;
  // The number is known only when Subscribe returns, so the handler captures the variable by
  // reference; it has its value by the time Publish runs the handler.
  self = bus_.Subscribe(1, [&](Any, Any) {
    calls_.push_back("self");
    bus_.Unsubscribe(self);
    // The handler goes on using its captures after it has unsubscribed itself, so the bus must
    // keep it alive until it returns.
    bus_.Subscribe(1, Recorder("added"));
    bus_.Publish(2, std::string("nested"), 0);
  });
  bus_.Subscribe(2, Recorder("two"));
  bus_.Publish(1, std::string("first"), 0);
  // The nested publication is delivered at once, inside the handler. "added" is absent because a
  // delivery does not reach handlers subscribed while it runs; the second publication reaches it,
  // and "self" no more.
  EXPECT_THAT(calls_, ElementsAre("self", "two:nested"));
  bus_.Publish(1, std::string("second"), 0);
  EXPECT_THAT(calls_, ElementsAre("self", "two:nested", "added:second"));
}

TEST_F(MessageBusTest, AThrowingHandlerEndsTheDelivery) {
  bus_.Subscribe(3, [](Any, Any) { throw std::runtime_error("handler failed"); });
  bus_.Subscribe(3, Recorder("later"));
  // The exception passes through Publish to the publisher, and handlers later in the order are not
  // called.
  EXPECT_THROW(bus_.Publish(3, std::string("x"), 0), std::runtime_error);
  EXPECT_TRUE(calls_.empty());
}

TEST(MessageBusProcessTest, ATimeOutFiresOnceWhileTheHandlerCompletes) {
  // This node is never started; it only provides the installation for the single run in "bus"
  // mode.
  Node app("", "bus");
  Testing::ChildResult r = app.RunAnother("bus");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line != "args:") lines.push_back(line);
  }
  // Exactly two events show that the time-out fired once and that the slow handler was not cut
  // off.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("timeout 7 message 42 after "));
  // The number after the last space is the elapsed time: "timeout 7 message 42 after 103" gives
  // 103. It must lie between the time-out of 100 ms and the second for which the handler sleeps.
  const int ms = std::stoi(lines[0].substr(lines[0].rfind(' ') + 1));
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 1000) << "well before the handler's second";
  EXPECT_EQ(lines[1], "handled message");
}

}  // namespace
}  // namespace Tessel
