#include "tessel/foundation/thread/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

using Testing::Eventually;

// Every reader stays inside until all of them are: readers that serialised
// would wait for each other.
TEST(ReadMostlyMutex, ReadersAreInsideTogether) {
  constexpr int kReaders = 3;
  ReadMostlyMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> metTheOthers{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<ReadMostlyMutex> lock(mutex);
      ++inside;
      if (Eventually([&] { return inside == kReaders; })) ++metTheOthers;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(metTheOthers, kReaders);
}

// Writers change two values that readers must always find equal, with
// readers and writers of their own and shared slots (more threads than
// slots). Under ThreadSanitizer any access the lock fails to order is
// reported as well.
TEST(ReadMostlyMutex, WritersExcludeReadersAndEachOther) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 12;
  constexpr int kRounds = 2000;
  ReadMostlyMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<ReadMostlyMutex> lock(mutex);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      do {
        std::shared_lock<ReadMostlyMutex> lock(mutex);
        if (first != second) ++torn;
      } while (writing);
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[size_t(w)].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(first, kWriters * kRounds);
  EXPECT_EQ(second, kWriters * kRounds);
}

// A reader that arrives while a writer holds the lock gets in once the
// writer is done, and sees the write.
TEST(ReadMostlyMutex, ReaderWaitsForTheWriter) {
  ReadMostlyMutex mutex;
  int value = 0;
  std::atomic<bool> started{false};
  std::atomic<int> seen{-1};
  std::unique_lock<ReadMostlyMutex> writer(mutex);
  std::thread reader([&] {
    started = true;
    std::shared_lock<ReadMostlyMutex> lock(mutex);
    seen = value;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  value = 1;
  writer.unlock();
  reader.join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace Tessel
