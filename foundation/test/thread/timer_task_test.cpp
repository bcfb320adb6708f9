// Rescheduling rules of timer tasks, on a clock the test sets.
#include "thread/timer_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace Tessel {
namespace {

// Checks how a task's deadline is first set, moved on and clamped, and what Run counts and logs,
// all by direct calls with no timer thread. ClockedTask overrides Now() with a plain field, so
// NextDeadline() works from the time a test has set. The base constructor runs before this
// override takes effect, so the first deadline does not come from `now`; tests therefore place
// `now` relative to Deadline().
class ClockedTask : public RelativeTimerTask {
 public:
  ClockedTask(int64_t interval, bool fixedRate)
      : RelativeTimerTask("clocked", nullptr, interval, false, fixedRate) {}
  int64_t Now() const override { return now; }
  int64_t now = 0;
};

TEST(RelativeTimerTask, FirstDeadlineIsOneIntervalAfterCreation) {
  RelativeTimerTask task("t", nullptr, 5000, true, false);
  EXPECT_EQ(task.Deadline(), task.Created() + 5000);
  EXPECT_TRUE(task.Once());
  EXPECT_TRUE(task.Active());
}

TEST(RelativeTimerTask, NextDeadline) {
  struct Case {
    const char* what;
    bool fixedRate;
    int64_t nowFromDeadline;  // when NextDeadline is asked
    int64_t nextFromDeadline;
  };
  constexpr int64_t kInterval = 1000;
  // Fixed rate counts from the old deadline unless that is already past: asked 3 early it gives
  // 1000, asked 2500 late it gives 3500. Fixed delay counts from the current time, so 3 early
  // gives 997.
  const Case cases[] = {
      {"fixed rate, fired early", true, -3, kInterval},
      {"fixed rate, on time", true, 0, kInterval},
      {"fixed rate, late: no catching up", true, 2500, 2500 + kInterval},
      {"fixed delay, after a callback", false, 300, 300 + kInterval},
      {"fixed delay, fired early", false, -3, -3 + kInterval},
  };
  for (const Case& c : cases) {
    ClockedTask task(kInterval, c.fixedRate);
    // Saved first because NextDeadline() also stores the deadline it returns.
    int64_t deadline = task.Deadline();
    task.now = deadline + c.nowFromDeadline;
    EXPECT_EQ(task.NextDeadline(), deadline + c.nextFromDeadline) << c.what;
    EXPECT_EQ(task.Deadline(), deadline + c.nextFromDeadline) << c.what;
  }
}

TEST(RelativeTimerTask, HugeIntervalsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ClockedTask task(kMax, false);
  EXPECT_EQ(task.Deadline(), kMax);
  // 5 + kMax does not fit in int64_t; a wrapped, negative deadline would look long overdue.
  task.now = 5;
  EXPECT_EQ(task.NextDeadline(), kMax);
}

TEST(AbsoluteTimerTask, FiresOnceAndKeepsItsDeadline) {
  AbsoluteTimerTask task("a", nullptr, 123456789);
  EXPECT_TRUE(task.Once());
  EXPECT_FALSE(task.FixedRate());
  EXPECT_EQ(task.NextDeadline(), 123456789);
  // 100 ns ticks since 1970: 2020-01-01 was 1577836800 s.
  EXPECT_GT(task.Now(), int64_t{1577836800} * 10000000);
}

TEST(TimerTask, RunCountsReturnsOnlyAndLogsThrows) {
  int calls = 0;
  bool fail = false;
  RelativeTimerTask task(
      "counted",
      [&] {
        ++calls;
        if (fail) throw std::runtime_error("callback failed");
      },
      0, false, false);
  task.Run();
  EXPECT_EQ(task.RunCount(), 1);

  fail = true;
  // Captured only now, so the text checked below comes from the throwing run alone.
  testing::internal::CaptureStderr();
  task.Run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(task.RunCount(), 1);
  EXPECT_THAT(err, testing::HasSubstr("[error]"));
  EXPECT_THAT(err, testing::HasSubstr("counted"));
  EXPECT_THAT(err, testing::HasSubstr("callback failed"));

  // A task without a callback may be run, and the run is not counted.
  RelativeTimerTask empty("empty", nullptr, 0, true, false);
  empty.Run();
  EXPECT_EQ(empty.RunCount(), 0);
}

}  // namespace
}  // namespace Tessel
