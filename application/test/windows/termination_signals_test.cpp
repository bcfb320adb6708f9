/*
 * Calls the console control routine directly and follows each event to the handler given to
 * TerminationSignals. Ctrl+C and Ctrl+Break return at once, while a close holds its caller until
 * the object is destroyed. Once it is gone, events are declined again.
 */
#include "tessel/application/termination_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "application/impl/windows/console_control.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

// Wine does not deliver generated console events: the routine is called as
// the system would call it.
TEST(TerminationSignalsTest, ConsoleEventsReachTheHandlerAndACloseWaitsForTheEnd) {
  std::mutex lock;
  std::vector<int> seen;
  // Copies under the lock, so polling never reads the vector while the handler appends to it.
  auto Seen = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  };
  auto signals = std::make_unique<TerminationSignals>([&](int type) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(type);
  });
  EXPECT_TRUE(OnConsoleControl(CTRL_C_EVENT));
  EXPECT_TRUE(OnConsoleControl(CTRL_BREAK_EVENT));
  // Left to the system, as without the object.
  EXPECT_FALSE(OnConsoleControl(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(OnConsoleControl(CTRL_SHUTDOWN_EVENT));
  ASSERT_TRUE(Testing::Eventually([&] { return Seen().size() == 2; }));

  std::atomic<bool> returned{false};
  // The close call blocks until signals.reset() below, so on the test's own thread it would never
  // get there.
  std::thread closing([&] {
    EXPECT_TRUE(OnConsoleControl(CTRL_CLOSE_EVENT));
    returned = true;
  });
  ASSERT_TRUE(Testing::Eventually([&] { return Seen().size() == 3; }));
  EXPECT_FALSE(returned) << "the process would end before its owner finished";
  signals.reset();
  closing.join();
  EXPECT_TRUE(returned);
  EXPECT_THAT(Seen(), ::testing::ElementsAre(CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT));
  EXPECT_FALSE(OnConsoleControl(CTRL_C_EVENT)) << "no object: the system's handling";
}

}  // namespace
}  // namespace Tessel
