#include "tessel/foundation/thread/thread_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

using namespace std::chrono_literals;
using Testing::CurrentThreadName;
using Testing::Eventually;
using Testing::Gate;
using Testing::ThreadsNamed;

constexpr auto kShortIdle = 100ms;

// Counts tasks running at once and the most seen together.
class Concurrency {
 public:
  void Enter() {
    int now = ++running_;
    int seen = most_;
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --running_; }
  int Running() const { return running_; }
  int Most() const { return most_; }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
};

TEST(ThreadPool, WorkersAreNamedAfterThePoolAndTheirKind) {
  struct Case {
    const char* poolName;
    uint32_t coreSize;
    const char* seen;
  };
  const Case cases[] = {
      {"", 1, "ThreadPool-core"},
      {"", 0, "ThreadPool-fix"},
      {"NP", 1, "NP-ThreadPool-c"},  // the system keeps 15 bytes
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.coreSize, false, 4);
    pool.SetName(c.poolName);
    std::string seen;
    pool.Submit([&] { seen = CurrentThreadName(); }).get();
    EXPECT_EQ(seen, c.seen) << c.poolName << " " << c.coreSize;
  }
}

TEST(ThreadPool, RunsTasksInPostingOrderOnOneWorker) {
  ThreadPool pool(1, false, 1);
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) pool.Post([&order, i] { order.push_back(i); });
  pool.Submit([] {}).get();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, GrowsWithFixThreadsUpToMaxSizeAndShrinksToCore) {
  ThreadPool pool(1, true, 4, kShortIdle);
  pool.SetName("GR");
  Gate gate;
  Concurrency concurrency;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.Post([&] {
      concurrency.Enter();
      gate.Pass();
      concurrency.Leave();
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return concurrency.Running() == 4; }));
  ASSERT_TRUE(Eventually(
      [] { return ThreadsNamed("GR-ThreadPool-c") == 1 && ThreadsNamed("GR-ThreadPool-f") == 3; }));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done == 8; }));
  EXPECT_EQ(concurrency.Most(), 4);

  // Extra threads retire when idle; the core thread stays.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("GR-ThreadPool-f") == 0; }));
  EXPECT_EQ(ThreadsNamed("GR-ThreadPool-c"), 1);
}

// Tasks that all block show how many threads a pool lets run: growth needs
// `grow` (forced on without core threads) and stops at maxSize, except that
// the first thread always starts.
TEST(ThreadPool, ThreadCountFollowsCoreGrowAndMaxSize) {
  struct Case {
    const char* name;
    uint32_t coreSize;
    bool grow;
    uint32_t maxSize;
    int threads;
  };
  const Case cases[] = {
      {"C0", 1, false, 8, 1}, {"C1", 2, false, 8, 2}, {"C2", 1, true, 3, 3},
      {"C3", 0, false, 2, 2}, {"C4", 0, true, 0, 1},  {"C5", 4, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(c.coreSize, c.grow, c.maxSize);
    pool.SetName(c.name);
    Gate gate;
    Concurrency concurrency;
    std::atomic<int> done{0};
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i) {
      pool.Post([&] {
        concurrency.Enter();
        gate.Pass();
        concurrency.Leave();
        ++done;
      });
    }
    ASSERT_TRUE(Eventually([&] { return concurrency.Running() == c.threads; }));
    std::string prefix = std::string(c.name) + "-ThreadPool-";
    EXPECT_TRUE(Eventually(
        [&] { return ThreadsNamed(prefix + "c") + ThreadsNamed(prefix + "f") == c.threads; }));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return done == kTasks; }));
    EXPECT_EQ(concurrency.Most(), c.threads);
  }
}

TEST(ThreadPool, WithoutCoreThreadsAFixThreadRetiresAndANewOneStarts) {
  ThreadPool pool(0, false, 1, kShortIdle);
  pool.SetName("Z0");
  std::string seen;
  pool.Submit([&] { seen = CurrentThreadName(); }).get();
  EXPECT_EQ(seen, "Z0-ThreadPool-f");
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("Z0-ThreadPool-f") == 0; }));

  seen.clear();
  pool.Submit([&] { seen = CurrentThreadName(); }).get();
  EXPECT_EQ(seen, "Z0-ThreadPool-f");
}

TEST(ThreadPool, SubmitCarriesTheTaskExceptionAndTheWorkerStays) {
  ThreadPool pool(1, false, 1);
  std::thread::id first;
  auto failed = pool.Submit([&] {
    first = std::this_thread::get_id();
    throw std::runtime_error("task failed");
  });
  // Once the next task has run, the worker has let go of the failed one, so
  // the exception is released here (ThreadSanitizer cannot see the
  // uninstrumented reference count of a shared exception).
  std::thread::id second;
  pool.Submit([&] { second = std::this_thread::get_id(); }).get();
  EXPECT_EQ(second, first);
  try {
    failed.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

TEST(ThreadPool, PostedTaskThatThrowsIsLoggedAsErrorAndTheWorkerGoesOn) {
  ThreadPool pool(1, false, 1);
  std::thread::id first;
  testing::internal::CaptureStderr();
  pool.Post([&] {
    first = std::this_thread::get_id();
    throw std::runtime_error("posted task failed");
  });
  pool.Post([] { throw 42; });
  std::thread::id second;
  pool.Submit([&] { second = std::this_thread::get_id(); }).get();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, first);
  EXPECT_THAT(err, testing::HasSubstr("[error]"));
  EXPECT_THAT(err, testing::HasSubstr("posted task failed"));
  EXPECT_THAT(err, testing::HasSubstr("unknown exception"));
}

TEST(ThreadPool, StopFromATaskReturnsAndQueuedTasksNeverRun) {
  auto pool = std::make_unique<ThreadPool>(1, false, 1);
  Gate queued;
  std::atomic<bool> stopped{false};
  pool->Post([&] {
    queued.Pass();
    pool->Stop();
    stopped = true;
  });
  std::atomic<bool> ran{false};
  auto sentinel = std::make_shared<int>(0);
  pool->Post([&ran, sentinel] { ran = true; });
  std::weak_ptr<int> watch = sentinel;
  sentinel.reset();
  auto dropped = pool->Submit([&ran] { ran = true; });
  queued.Open();

  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  pool.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  try {
    dropped.get();
    FAIL() << "a dropped task's future holds no value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPool, MayBeDestroyedByItsOwnTask) {
  auto pool = std::make_unique<ThreadPool>(1, false, 1);
  pool->SetName("DP");
  std::atomic<bool> destroyed{false};
  ThreadPool* raw = pool.get();
  raw->Post([&] {
    pool.reset();
    destroyed = true;
  });
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
  // The worker ends by itself, releasing the last of the pool.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("DP-ThreadPool-c") == 0; }));
}

TEST(ThreadPool, PostAfterStopNeverRuns) {
  auto pool = std::make_unique<ThreadPool>(1, true, 4);
  pool->Submit([] {}).get();
  pool->Stop();
  pool->Stop();
  std::atomic<bool> ran{false};
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  for (int i = 0; i < 3; ++i) pool->Post([&ran, sentinel] { ran = true; });
  sentinel.reset();
  pool.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

// Two workers arrive together: the first to stop joins the other, whose own
// Stop must return rather than wait for the first.
TEST(ThreadPool, StopsFromTwoTasksAtOnceBothReturn) {
  ThreadPool pool(2, false, 2);
  std::atomic<int> arrived{0};
  std::atomic<int> stopped{0};
  for (int i = 0; i < 2; ++i) {
    pool.Post([&] {
      ++arrived;
      Eventually([&] { return arrived == 2; });
      pool.Stop();
      ++stopped;
    });
  }
  pool.Post([] {});  // queue depth that starts the second worker
  EXPECT_TRUE(Eventually([&] { return stopped == 2; }));
}

// A task that posts while another task's Stop is joining it must not block.
TEST(ThreadPool, TaskMayPostWhileStopJoinsIt) {
  ThreadPool pool(2, false, 2);
  std::atomic<int> arrived{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> finished{0};
  pool.Post([&] {
    ++arrived;
    Eventually([&] { return stopping.load(); });
    auto end = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < end) {
      pool.Post([] {});
      std::this_thread::sleep_for(1ms);
    }
    ++finished;
  });
  pool.Post([&] {
    ++arrived;
    Eventually([&] { return arrived == 2; });
    stopping = true;
    pool.Stop();
    ++finished;
  });
  pool.Post([] {});
  EXPECT_TRUE(Eventually([&] { return finished == 2; }));
}

// Extra workers retire with a tiny idle period while the pool is used and
// destroyed at once; sanitizers watch the races between retiring and Stop.
TEST(ThreadPool, DestroyedWhileWorkersRetire) {
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> done{0};
    {
      ThreadPool pool(0, true, 4, 1ms);
      for (int i = 0; i < 6; ++i) pool.Post([&] { ++done; });
      ASSERT_TRUE(Eventually([&] { return done == 6; }));
      if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    }
  }
}

constexpr int kProducers = 4;
constexpr int kTasksEach = 2000;

// kProducers threads post kTasksEach tasks apiece; returns how many ran by
// the time all should have (then the pool is stopped).
int PostFromManyThreads(ThreadPool& pool) {
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kTasksEach; ++i) pool.Post([&] { ++ran; });
    });
  }
  for (auto& producer : producers) producer.join();
  Eventually([&] { return ran == kProducers * kTasksEach; });
  // The tasks count into this frame: none may run once it is gone.
  pool.Stop();
  return ran;
}

TEST(ThreadPool, ManyProducersEveryTaskRunsOnce) {
  ThreadPool pool(2, true, 4);
  EXPECT_EQ(PostFromManyThreads(pool), kProducers * kTasksEach);
}

// Workers that watch for tasks before sleeping (for at most their idle time
// here) take each task once and still retire.
TEST(ThreadPool, SpinningWorkersRunEveryTaskOnceAndStillRetire) {
  ThreadPool pool(0, true, 4, kShortIdle);
  pool.SetName("Z9");
  pool.SetSpin(std::chrono::hours(1));
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) pool.Post([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 2; }));
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("Z9-ThreadPool-f") == 0; }));
  EXPECT_EQ(PostFromManyThreads(pool), kProducers * kTasksEach);
}

}  // namespace
}  // namespace Tessel
