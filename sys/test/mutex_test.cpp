/*
 * Tries the mutex, its scoped lock and the condition variable on real threads. A small queue
 * guarded by them passes numbers from producers to consumers, and the sum shows whether one was
 * lost or doubled; two shorter tests cover a lock released early and a wait that times out.
 */
#include "tessel/sys/mutex.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

// A queue in the shape the annotations are made for.
class Queue {
 public:
  void Push(int value) {
    MutexLock lock(mutex_);
    values_.push_back(value);
    ready_.NotifyOne();
  }
  // False when nothing came within the bound.
  bool Pop(int& value) {
    MutexLock lock(mutex_);
    // The condition is tested with the mutex held, so front() below finds the value that ended the
    // wait.
    if (!ready_.WaitFor(lock, Testing::kBound,
                        [&]() TESSEL_REQUIRES(mutex_) { return !values_.empty(); })) {
      return false;
    }
    value = values_.front();
    values_.pop_front();
    return true;
  }

 private:
  Mutex mutex_;
  CondVar ready_;
  std::deque<int> values_ TESSEL_GUARDED_BY(mutex_);
};

TEST(MutexTest, ProducersAndConsumersOnRealThreadsLoseAndDoubleNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Queue queue;
  std::vector<long long> sums(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue] {
      for (int i = 1; i <= kEach; ++i) queue.Push(i);
    });
    // Each consumer takes as many values as one producer pushes, so the queue ends empty without a
    // closing mark. Each writes only its own sum, which is read after the join.
    threads.emplace_back([&queue, &sums, t] {
      int value = 0;
      for (int i = 0; i < kEach && queue.Pop(value); ++i) sums[t] += value;
    });
  }
  for (auto& thread : threads) thread.join();
  long long total = 0;
  for (long long sum : sums) total += sum;
  // Four times 2000 * 2001 / 2, that is 8004000. A Pop that times out ends its consumer early and
  // leaves the total short.
  EXPECT_EQ(total, static_cast<long long>(kThreads) * kEach * (kEach + 1) / 2);
}

TEST(MutexTest, ALockLetGoInBetweenLetsAnotherThreadIn) {
  Mutex mutex;
  MutexLock lock(mutex);
  lock.Unlock();
  std::thread other([&] {
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
  });
  other.join();
  lock.Lock();
  EXPECT_FALSE(mutex.TryLock());
}

TEST(MutexTest, AWaitWithNothingToWaitForEndsAtItsDeadline) {
  Mutex mutex;
  CondVar never;
  MutexLock lock(mutex);
  EXPECT_FALSE(never.WaitFor(lock, std::chrono::milliseconds(20), [] { return false; }));
}

}  // namespace
}  // namespace Tessel
