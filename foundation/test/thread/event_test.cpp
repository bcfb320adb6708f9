/*
 * Checks how an Event passes signals between threads. Set leaves one signal that a single wait
 * consumes, whether the wait began before or after it; SetAll leaves the event open to every wait
 * until Reset, which also drops a pending Set. Timed waits return true when signalled and false
 * when the time runs out, and an optional last argument lets a wait spin before it sleeps. Most
 * threaded tests need no order between Set and the start of the wait, since a signal that comes
 * early is kept.
 */
#include "tessel/foundation/thread/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

using namespace std::chrono_literals;
using Testing::Eventually;

TEST(Event, DurationsBecomeWholeMillisecondsRoundedDown) {
  EXPECT_EQ(WholeMilliseconds(std::chrono::minutes(2)), 120000);
  EXPECT_EQ(WholeMilliseconds(std::chrono::seconds(3)), 3000);
  EXPECT_EQ(WholeMilliseconds(7ms), 7);
  EXPECT_EQ(WholeMilliseconds(1500us), 1);
  EXPECT_EQ(WholeMilliseconds(999ns), 0);
  EXPECT_EQ(WholeMilliseconds(1999999ns), 1);
  // Rounding goes towards zero, so -5ns gives 0 and not -1.
  EXPECT_EQ(WholeMilliseconds(-5ns), 0);
  EXPECT_EQ(WholeMilliseconds(std::chrono::duration<double>(0.0025)), 2);
  // Too long to count in milliseconds: the longest count, not a wrapped one.
  const int64_t longest = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(WholeMilliseconds(std::chrono::seconds(longest)), longest);
  EXPECT_EQ(WholeMilliseconds(std::chrono::hours(longest / 2)), longest);
  // About half the longest count still fits, so it must come out exact: the limit applies only
  // where the product would overflow.
  EXPECT_EQ(WholeMilliseconds(std::chrono::seconds(longest / 2000)), longest / 2000 * 1000);
}

TEST(Event, EachSetIsConsumedByOneWait) {
  Event event;
  event.Set();
  // Sets do not add up: the second finds the first still pending, so one wait succeeds and the
  // next fails.
  event.Set();
  EXPECT_TRUE(event.WaitFor(0ms));
  EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(Event, SetWakesOneBlockedWaiterAtATime) {
  Event event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++woken;
    });
  }
  event.Set();
  // The first wake must be seen before setting again. Two Sets in a row could merge into one and
  // leave the other waiter blocked for good.
  ASSERT_TRUE(Eventually([&] { return woken == 1; }));
  event.Set();
  ASSERT_TRUE(Eventually([&] { return woken == 2; }));
  for (auto& waiter : waiters) waiter.join();
}

TEST(Event, SetAllReleasesEveryWaitUntilReset) {
  Event event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // Waiters 0 and 2 wait without a limit and waiter 1 with one, so SetAll has to release both
      // kinds.
      if (i % 2 == 0) {
        event.Wait();
      } else {
        EXPECT_TRUE(event.WaitFor(std::chrono::hours(1)));
      }
      ++woken;
    });
  }
  event.SetAll();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 3);

  // Sticky: later waits return at once, and repeatedly.
  event.Wait();
  EXPECT_TRUE(event.WaitFor(std::chrono::hours(1)));
  EXPECT_TRUE(event.WaitFor(std::chrono::hours(1)));

  event.Reset();
  EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(Event, ResetDropsAPendingSet) {
  Event event;
  event.Set();
  event.Reset();
  EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(Event, WaitForTimesOutAfterAtLeastTheDuration) {
  Event event;
  // 999ns is 0 whole milliseconds, so this only polls; no elapsed time is checked.
  EXPECT_FALSE(event.WaitFor(999ns));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// Unlike WaitFor, this wait keeps the fraction: 1500us must last at least 1.5 ms, not the 1 ms
// that whole milliseconds would give.
TEST(Event, WaitForUnroundedTimesOutNoSoonerThanTheDuration) {
  for (auto duration : {std::chrono::nanoseconds(999ns), std::chrono::nanoseconds(1500us),
                        std::chrono::nanoseconds(2700us)}) {
    Event event;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitForUnrounded(duration));
    EXPECT_GE(std::chrono::steady_clock::now() - start, duration) << duration.count() << " ns";
  }
  Event event;
  event.Set();
  // A time already past still takes a pending signal; the second call finds it consumed.
  EXPECT_TRUE(event.WaitForUnrounded(-1ns));
  EXPECT_FALSE(event.WaitForUnrounded(-1ns));
}

TEST(Event, SetEndsATimedWaitEarly) {
  Event event;
  std::atomic<bool> result{false};
  std::thread waiter([&] { result = event.WaitFor(std::chrono::minutes(10)); });
  event.Set();
  waiter.join();
  EXPECT_TRUE(result);
}

TEST(Event, WaitsBeyondTheClockRangeStillWake) {
  Event event;
  std::atomic<bool> result{false};
  // A thousand years do not fit a 64-bit count of nanoseconds, which ends near 292 years, so a
  // deadline of now plus this duration would overflow.
  std::thread waiter([&] { result = event.WaitFor(std::chrono::hours(24 * 365 * 1000)); });
  event.Set();
  waiter.join();
  EXPECT_TRUE(result);

  // Here the duration itself fits, but adding it to the current time would not.
  std::thread unrounded([&] { result = event.WaitForUnrounded(std::chrono::nanoseconds::max()); });
  event.Set();
  unrounded.join();
  EXPECT_TRUE(result);
}

// Pairs of threads hand a turn back and forth through spinning waits, more
// pairs than processors so that some waiters spin and others sleep.
TEST(Event, SpinningWaitsLoseNoSet) {
  constexpr int kPairs = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Event>> events;
  std::atomic<int> finished{0};
  for (int p = 0; p < 2 * kPairs; ++p) events.push_back(std::make_unique<Event>());
  for (int p = 0; p < kPairs; ++p) {
    // Each pair owns two neighbouring events: pair 1 uses events 2 and 3.
    Event& ping = *events[2 * p];
    Event& pong = *events[2 * p + 1];
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The argument is the time to spin, not a limit: this wait ends only with a Set.
        ping.Wait(1h);
        pong.Set();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The next ping is set only after the pong, so two Sets never merge and each round needs
        // both signals. A lost one would leave this side to time out and finished short of kPairs.
        ping.Set();
        if (!pong.WaitFor(1h, 1h)) return;
      }
      ++finished;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished, kPairs);
}

// The spin is part of a timed wait, and a flag already there ends it.
TEST(Event, ASpinNeverOutlastsItsWait) {
  Event event;
  // The first duration limits the wait and the second the spin, so an hour of spinning allowed
  // still returns at once.
  EXPECT_FALSE(event.WaitFor(0ms, std::chrono::hours(1)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.WaitFor(2ms, std::chrono::hours(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);

  event.Set();
  EXPECT_TRUE(event.WaitFor(0ms, std::chrono::hours(1)));
  event.SetAll();
  // SetAll's signal is not consumed here, so the wait after it succeeds too.
  event.Wait(std::chrono::hours(1));
  EXPECT_TRUE(event.WaitFor(std::chrono::hours(1), std::chrono::hours(1)));
  event.Reset();
  EXPECT_FALSE(event.WaitFor(1ms, std::chrono::hours(1)));
}

}  // namespace
}  // namespace Tessel
