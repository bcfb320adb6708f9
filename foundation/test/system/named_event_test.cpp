#include "tessel/foundation/system/named_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tessel/foundation/system/system_info.h"

namespace Tessel {
namespace {

// Unique per test run: other runs on the machine must not collide.
std::string Name(const std::string& what) {
  return "test/" + what + "/" + std::to_string(CurrentProcessId());
}

TEST(NamedEventTest, OneHolderAtATimeAndSignalsReachIt) {
  const std::string name = Name("holder");
  EXPECT_FALSE(NamedEvent::Signal(name)) << "nobody holds it yet";
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  EXPECT_FALSE(NamedEvent::Create(name));
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(holder->Wait());
  std::thread interrupter([&] { holder->Interrupt(); });
  EXPECT_FALSE(holder->Wait());
  interrupter.join();
  holder->Interrupt();
  EXPECT_FALSE(holder->Wait()) << "an interrupt before the wait counts too";
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(holder->Wait()) << "and only once";
  holder.reset();
  EXPECT_TRUE(NamedEvent::Create(name)) << "free again once its holder is gone";
}

TEST(NamedEventTest, AHolderThatNeverWaitsDoesNotHoldUpSignallers) {
  const std::string name = Name("busy");
  auto holder = NamedEvent::Create(name);
  ASSERT_TRUE(holder);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(NamedEvent::Signal(name));
}

TEST(NamedEventTest, LongNamesAreDistinct) {
  const std::string a = Name("long") + std::string(200, 'a');
  const std::string b = Name("long") + std::string(200, 'b');
  auto first = NamedEvent::Create(a);
  ASSERT_TRUE(first);
  EXPECT_TRUE(NamedEvent::Create(b));
  EXPECT_FALSE(NamedEvent::Create(a));
}

}  // namespace
}  // namespace Tessel
