#include "tessel/foundation/thread/timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessel/testing/threads.h"
#include "thread/timer_impl.h"

namespace Tessel {
namespace {

using namespace std::chrono_literals;
using Testing::CurrentThreadName;
using Testing::Eventually;
using Testing::Gate;
using Testing::ThreadsNamed;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMs = 1000000;  // nanoseconds
constexpr auto kShortIdle = 100ms;

// Records the times a callback starts, safe to read from the test thread.
class Firings {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// Waits until a once-task added now has fired. Callbacks run one at a time,
// so every callback that was running when this was called has returned.
void Drain(RelativeTimer& timer, int64_t afterNs = 20 * kMs) {
  std::atomic<bool> fired{false};
  timer.Add(
      "drain", [&] { fired = true; }, afterNs, true, false);
  ASSERT_TRUE(Eventually([&] { return fired.load(); }));
}

std::tm LocalTimeIn(std::chrono::seconds ahead) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  return *std::localtime(&t);  // the test's own thread alone converts times
}

TEST(RelativeTimer, ThreadIsNamedAfterTheTimer) {
  struct Case {
    const char* timerName;
    const char* seen;
  };
  for (const Case& c : {Case{"", "Timer"}, Case{"TN", "TN-Timer"}}) {
    RelativeTimer timer;
    timer.SetName(c.timerName);
    std::string seen;
    std::atomic<bool> fired{false};
    timer.Add(
        "once",
        [&] {
          seen = CurrentThreadName();
          fired = true;
        },
        1 * kMs, true, false);
    ASSERT_TRUE(Eventually([&] { return fired.load(); }));
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(RelativeTimer, OnceTaskFiresOnceNotBeforeItsInterval) {
  RelativeTimer timer;
  Firings firings;
  auto added = Clock::now();
  timer.Add(
      "once", [&] { firings.Record(); }, 30 * kMs, true, false);
  ASSERT_TRUE(Eventually([&] { return firings.Count() == 1; }));
  Drain(timer);
  Drain(timer);
  auto times = firings.Times();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0] - added, 30ms);
}

TEST(RelativeTimer, FixedDelayCountsTheIntervalFromTheCallbackEnd) {
  RelativeTimer timer;
  Firings firings;
  timer.Add(
      "delay",
      [&] {
        firings.Record();
        std::this_thread::sleep_for(15ms);
      },
      20 * kMs, false, false);
  ASSERT_TRUE(Eventually([&] { return firings.Count() >= 4; }));
  timer.Remove("delay");
  auto times = firings.Times();
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 35ms);
}

TEST(RelativeTimer, FixedRateSkipsPeriodsMissedByALongCallback) {
  RelativeTimer timer;
  Firings firings;
  timer.Add(
      "rate",
      [&] {
        bool first = firings.Count() == 0;
        firings.Record();
        if (first) std::this_thread::sleep_for(100ms);
      },
      30 * kMs, false, true);
  ASSERT_TRUE(Eventually([&] { return firings.Count() >= 4; }));
  timer.Remove("rate");
  auto times = firings.Times();
  EXPECT_GE(times[1] - times[0], 100ms);
  // The late firing is not followed by a burst making up for the periods
  // lost. (The next deadline is taken just before the callback starts, so
  // allow for the thread being descheduled in between.)
  EXPECT_GE(times[2] - times[1], 20ms);
  EXPECT_GE(times[3] - times[2], 20ms);
}

TEST(RelativeTimer, RemoveTakesEveryTaskOfTheName) {
  RelativeTimer timer;
  std::atomic<int> x1{0}, x2{0}, y{0};
  timer.Add(
      "x", [&] { ++x1; }, 2 * kMs, false, false);
  timer.Add(
      "x", [&] { ++x2; }, 3 * kMs, false, true);
  timer.Add(
      "y", [&] { ++y; }, 2 * kMs, false, false);
  ASSERT_TRUE(Eventually([&] { return x1 > 0 && x2 > 0 && y > 0; }));
  timer.Remove("x");
  timer.Remove("absent");
  Drain(timer);
  int x1Seen = x1, x2Seen = x2, ySeen = y;
  Drain(timer);
  EXPECT_EQ(x1, x1Seen);
  EXPECT_EQ(x2, x2Seen);
  EXPECT_GT(y, ySeen);
}

TEST(RelativeTimer, TaskRemovedWhileItsCallbackRunsDoesNotFireAgain) {
  struct Case {
    bool fixedRate;
    bool fromCallback;
  };
  for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "fixedRate " << c.fixedRate << " fromCallback " << c.fromCallback);
    RelativeTimer timer;
    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
    Gate removed;
    timer.Add(
        "self",
        [&] {
          ++runs;
          if (c.fromCallback) {
            timer.Remove("self");
          } else {
            inside = true;
            removed.Pass();
          }
        },
        2 * kMs, false, c.fixedRate);
    if (!c.fromCallback) {
      ASSERT_TRUE(Eventually([&] { return inside.load(); }));
      timer.Remove("self");
      removed.Open();
    }
    Drain(timer);
    Drain(timer);
    EXPECT_EQ(runs, 1);
  }
}

TEST(RelativeTimer, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
  RelativeTimer timer;
  std::atomic<int> throws{0};
  testing::internal::CaptureStderr();
  timer.Add(
      "faulty",
      [&] {
        ++throws;
        throw std::runtime_error("callback failed");
      },
      2 * kMs, false, false);
  ASSERT_TRUE(Eventually([&] { return throws >= 3; }));
  timer.Remove("faulty");
  Drain(timer);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("[error]"));
  EXPECT_THAT(err, testing::HasSubstr("faulty"));
  EXPECT_THAT(err, testing::HasSubstr("callback failed"));
}

TEST(RelativeTimer, StopJoinsTheThreadAndTheNextAddRestartsIt) {
  RelativeTimer timer;
  timer.SetName("SR");
  std::atomic<int> repeats{0};
  timer.Add(
      "repeat", [&] { ++repeats; }, 2 * kMs, false, false);
  ASSERT_TRUE(Eventually([&] { return repeats >= 2; }));
  timer.Stop();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("SR-Timer") == 0; }));
  int seen = repeats;

  std::string name;
  std::atomic<bool> kicked{false};
  timer.Add(
      "kick",
      [&] {
        name = CurrentThreadName();
        kicked = true;
      },
      1 * kMs, true, false);
  ASSERT_TRUE(Eventually([&] { return kicked.load(); }));
  EXPECT_EQ(name, "SR-Timer");
  EXPECT_TRUE(Eventually([&] { return repeats > seen; }));
}

TEST(RelativeTimer, ThreadEndsWhenIdleAndTheNextAddStartsANewOne) {
  RelativeTimer timer(kShortIdle);
  timer.SetName("ID");
  for (int round = 0; round < 2; ++round) {
    std::string name;
    std::atomic<bool> fired{false};
    timer.Add(
        "once",
        [&] {
          name = CurrentThreadName();
          fired = true;
        },
        1 * kMs, true, false);
    ASSERT_TRUE(Eventually([&] { return fired.load(); }));
    EXPECT_EQ(name, "ID-Timer");
    EXPECT_TRUE(Eventually([] { return ThreadsNamed("ID-Timer") == 0; }));
  }
}

TEST(RelativeTimer, CallbacksMayAddAndStop) {
  RelativeTimer timer;
  timer.SetName("CB");
  std::atomic<bool> chained{false};
  timer.Add(
      "first",
      [&] {
        timer.Add(
            "second", [&] { chained = true; }, 1 * kMs, true, false);
      },
      1 * kMs, true, false);
  ASSERT_TRUE(Eventually([&] { return chained.load(); }));

  // After Stop the callback goes on; a thread started meanwhile by Add must
  // not run a callback before it has returned.
  std::atomic<bool> stopped{false};
  std::atomic<bool> returned{false};
  timer.Add(
      "stopper",
      [&] {
        timer.Stop();
        stopped = true;
        std::this_thread::sleep_for(20ms);
        returned = true;
      },
      1 * kMs, true, false);
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  std::atomic<bool> sawReturned{false};
  std::atomic<bool> probed{false};
  timer.Add(
      "probe",
      [&] {
        sawReturned = returned.load();
        probed = true;
      },
      0, true, false);
  ASSERT_TRUE(Eventually([&] { return probed.load(); }));
  EXPECT_TRUE(sawReturned);
}

TEST(RelativeTimer, MayBeDestroyedByItsOwnCallback) {
  auto timer = std::make_unique<RelativeTimer>();
  timer->SetName("DT");
  std::atomic<bool> destroyed{false};
  RelativeTimer* raw = timer.get();
  raw->Add(
      "owner",
      [&] {
        timer.reset();
        destroyed = true;
      },
      1 * kMs, false, false);
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  // The thread ends by itself, releasing the last of the timer.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("DT-Timer") == 0; }));
}

// Sanitizers watch the thread ending by itself against Stop and Add.
TEST(RelativeTimer, DestroyedWhileItsThreadRetires) {
  for (int round = 0; round < 30; ++round) {
    RelativeTimer timer(1ms);
    std::atomic<bool> fired{false};
    timer.Add(
        "once", [&] { fired = true; }, 0, true, false);
    ASSERT_TRUE(Eventually([&] { return fired.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    if (round % 3 == 0)
      timer.Add(
          "again", [] {}, 0, true, false);
  }
}

TEST(AbsoluteTimer, SameDeadlineFiresInOrderOfAdding) {
  AbsoluteTimer timer;
  timer.SetName("AO");
  std::tm when = LocalTimeIn(1s);
  std::mutex mutex;
  std::vector<std::string> order;
  std::string name;
  for (const char* task : {"a", "b", "c"}) {
    ASSERT_TRUE(timer.Add(
        task,
        [&, task] {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(task);
          name = CurrentThreadName();
        },
        when));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(name, "AO-Timer");
}

TEST(AbsoluteTimer, OutOfRangeFieldsAreNormalised) {
  AbsoluteTimer timer;
  // Month 12 of last year is January of this one: the same instant.
  std::tm when = LocalTimeIn(1s);
  when.tm_year -= 1;
  when.tm_mon += 12;
  when.tm_isdst = -1;
  std::atomic<bool> fired{false};
  ASSERT_TRUE(timer.Add(
      "normalised", [&] { fired = true; }, when));
  EXPECT_TRUE(Eventually([&] { return fired.load(); }));

  std::tm future{};
  future.tm_year = 2100 - 1900;
  future.tm_mon = 12;
  future.tm_mday = 1;
  future.tm_isdst = -1;
  EXPECT_TRUE(timer.Add(
      "far", [] {}, future));
  timer.Remove("far");
}

TEST(AbsoluteTimer, TimeThatCannotBeConvertedIsRefused) {
  AbsoluteTimer timer;
  timer.SetName("AI");
  std::tm bad{};
  bad.tm_year = INT_MAX;
  bad.tm_mon = INT_MAX;
  bad.tm_mday = 1;
  EXPECT_FALSE(timer.Add(
      "bad", [] {}, bad));
  EXPECT_EQ(ThreadsNamed("AI-Timer"), 0);
}

// ---- The engine driven with tasks on clocks the test controls.

// A relative task on a virtual clock: time stands still while the callback
// works (the test moves it), and jumps to the deadline whenever the timer
// would wait for it. Firing times are exact.
class VirtualTask : public RelativeTimerTask {
 public:
  VirtualTask(std::function<void()> callback, int64_t interval, bool fixedRate)
      : RelativeTimerTask("virtual", std::move(callback), interval, false, fixedRate),
        clock_(Created()) {}
  int64_t Now() const override {
    if (clock_ < Deadline()) clock_ = Deadline();
    return clock_;
  }
  void Spend(int64_t ns) { clock_ += ns; }
  int64_t Elapsed() const { return clock_ - Created(); }

 private:
  mutable std::atomic<int64_t> clock_;
};

TEST(TimerImpl, RelativeSchedulesFollowFixedDelayAndFixedRate) {
  constexpr int64_t kS = 1000000000;
  struct Case {
    const char* what;
    bool fixedRate;
    std::vector<int64_t> spent;  // by each callback
    std::vector<int64_t> fired;  // seconds after Add
  };
  const Case cases[] = {
      {"fixed delay", false, {1, 1, 1}, {5, 11, 17}},
      {"fixed rate", true, {1, 1, 1}, {5, 10, 15}},
      {"fixed rate, one callback overruns", true, {1, 7, 1, 1}, {5, 10, 17, 22}},
  };
  for (const Case& c : cases) {
    auto timer = std::make_shared<RelativeTimerImpl>(std::chrono::minutes(1));
    std::vector<int64_t> fired;
    std::atomic<bool> done{false};
    std::shared_ptr<VirtualTask> task;
    task = std::make_shared<VirtualTask>(
        [&] {
          fired.push_back(task->Elapsed() / kS);
          task->Spend(c.spent[fired.size() - 1] * kS);
          if (fired.size() == c.fired.size()) {
            timer->Remove("virtual");
            done = true;
          }
        },
        5 * kS, c.fixedRate);
    timer->Add(task);
    ASSERT_TRUE(Eventually([&] { return done.load(); })) << c.what;
    timer->Stop();
    EXPECT_EQ(fired, c.fired) << c.what;
  }
}

// A task on the real clock that notes, for each firing, how late its callback
// started against the deadline the timer computed for it.
template <class Task>
class ProbedTask : public Task {
 public:
  template <class... Args>
  explicit ProbedTask(Args&&... args)
      : Task(
            "probed", [this] { Note(); }, std::forward<Args>(args)...) {}

  // A fixed-rate task is rescheduled before its callback runs: keep the
  // deadline it is firing for.
  int64_t NextDeadline() override {
    due_ = this->Deadline();
    return Task::NextDeadline();
  }
  std::vector<int64_t> Lateness() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lateness_;
  }

 private:
  void Note() {
    int64_t due = this->FixedRate() ? due_.load() : this->Deadline();
    int64_t now = this->Now();
    std::lock_guard<std::mutex> lock(mutex_);
    lateness_.push_back(now - due);
  }

  std::atomic<int64_t> due_{0};
  std::mutex mutex_;
  std::vector<int64_t> lateness_;
};

TEST(TimerImpl, RelativeTasksNeverFireBeforeTheirDeadline) {
  struct Case {
    const char* what;
    int64_t interval;  // not whole milliseconds, which waits once were cut to
    bool once;
    bool fixedRate;
    size_t firings;
  };
  const Case cases[] = {
      {"once", 2 * kMs + 700000, true, false, 1},
      {"fixed delay", 1 * kMs + 500000, false, false, 20},
      {"fixed rate", 2 * kMs + 300000, false, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto timer = std::make_shared<RelativeTimerImpl>(std::chrono::minutes(1));
    auto task = std::make_shared<ProbedTask<RelativeTimerTask>>(c.interval, c.once, c.fixedRate);
    timer->Add(task);
    ASSERT_TRUE(Eventually([&] { return task->Lateness().size() >= c.firings; }));
    timer->Stop();
    for (int64_t late : task->Lateness()) EXPECT_GE(late, 0);
  }
}

// An absolute task that logs every reading of its clock, optionally moved
// forward after the first reading.
class WatchedTask : public AbsoluteTimerTask {
 public:
  WatchedTask(std::function<void()> callback, int64_t deadline, int64_t jump)
      : AbsoluteTimerTask("watched", std::move(callback), deadline), jump_(jump) {}
  int64_t Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t now = AbsoluteTimerTask::Now() + (remaining_.empty() ? 0 : jump_);
    remaining_.push_back(Deadline() - now);
    return now;
  }
  std::vector<int64_t> Remaining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remaining_;
  }

 private:
  const int64_t jump_;
  mutable std::mutex mutex_;
  mutable std::vector<int64_t> remaining_;
};

int64_t WallTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;

TEST(TimerImpl, AbsoluteWaitsATenthOfTheRemainingTimeWhileASecondOrMoreRemains) {
  auto timer = std::make_shared<AbsoluteTimerImpl>(std::chrono::minutes(1));
  int64_t deadline = WallTicks() + 3 * kTicksPerSecond / 2;
  std::atomic<int64_t> firedAt{0};
  auto task = std::make_shared<WatchedTask>([&] { firedAt = WallTicks(); }, deadline, 0);
  timer->Add(task);
  ASSERT_TRUE(Eventually([&] { return firedAt != 0; }));
  timer->Stop();

  EXPECT_GE(firedAt, deadline);
  std::vector<int64_t> remaining = task->Remaining();
  ASSERT_GE(remaining.size(), 3u);
  size_t longWaits = 0;
  for (size_t i = 0; i + 1 < remaining.size() && remaining[i] >= kTicksPerSecond; ++i) {
    ++longWaits;
    // Each wait lasted at least a tenth of what remained, less the
    // millisecond it is rounded down by and some drift between the wall
    // clock and the steady clock the wait runs on.
    EXPECT_LE(remaining[i + 1], remaining[i] - remaining[i] / 10 + 2 * kTicksPerMs) << i;
  }
  // 1.5 s ahead takes four tenths to fall under a second; allow for a
  // loaded machine overshooting some of them.
  EXPECT_GE(longWaits, 2u);
}

TEST(TimerImpl, AbsoluteTasksNeverFireBeforeTheirDeadline) {
  auto timer = std::make_shared<AbsoluteTimerImpl>(std::chrono::minutes(1));
  std::vector<std::shared_ptr<ProbedTask<AbsoluteTimerTask>>> tasks;
  // Under a second ahead, and between whole milliseconds.
  for (int64_t ahead : {20 * kTicksPerMs + 3000, 45 * kTicksPerMs + 7000, 80 * kTicksPerMs + 5000,
                        130 * kTicksPerMs + 9000}) {
    tasks.push_back(std::make_shared<ProbedTask<AbsoluteTimerTask>>(WallTicks() + ahead));
    timer->Add(tasks.back());
  }
  for (auto& task : tasks) {
    ASSERT_TRUE(Eventually([&] { return !task->Lateness().empty(); }));
    EXPECT_GE(task->Lateness()[0], 0);
  }
  timer->Stop();
}

TEST(TimerImpl, AbsoluteFiresAtTheNextWakeUpWhenTheClockPassesTheDeadline) {
  auto timer = std::make_shared<AbsoluteTimerImpl>(std::chrono::minutes(1));
  int64_t deadline = WallTicks() + 5 * kTicksPerSecond;
  std::atomic<int64_t> firedAt{0};
  auto task = std::make_shared<WatchedTask>([&] { firedAt = WallTicks(); }, deadline,
                                            3600 * kTicksPerSecond);
  timer->Add(task);
  ASSERT_TRUE(Eventually([&] { return firedAt != 0; }));
  timer->Stop();
  // The first wait is a tenth of five seconds; the real deadline is far off.
  EXPECT_LT(firedAt, deadline);
  EXPECT_EQ(task->Remaining().size(), 2u);
}

}  // namespace
}  // namespace Tessel
