// Tasks per second through a pool fed by one producer: ThreadPool against
// Boost.Asio's thread_pool with the same number of threads. Each iteration
// posts a batch of small tasks and waits until the batch has run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tessel/foundation/thread/thread_pool.h"

namespace {

constexpr int64_t kBatch = 10000;

// Counts finished tasks; the producer sleeps until a batch is complete.
class Batch {
 public:
  void Expect(int64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = total;
  }
  void TaskDone() {
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == target_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.notify_one();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return done_.load() >= target_.load(); });
  }

 private:
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> target_{0};
  std::mutex mutex_;
  std::condition_variable finished_;
};

template <class PostTask>
void RunBatches(benchmark::State& state, PostTask post) {
  Batch batch;
  int64_t total = 0;
  for (auto _ : state) {
    total += kBatch;
    batch.Expect(total);
    for (int64_t i = 0; i < kBatch; ++i) post([&batch] { batch.TaskDone(); });
    batch.Wait();
  }
  state.SetItemsProcessed(total);
}

void BM_ThreadPool(benchmark::State& state) {
  auto threads = static_cast<uint32_t>(state.range(0));
  Tessel::ThreadPool pool(threads, false, threads);
  RunBatches(state, [&pool](auto task) { pool.Post(task); });
}

void BM_AsioThreadPool(benchmark::State& state) {
  boost::asio::thread_pool pool(static_cast<size_t>(state.range(0)));
  RunBatches(state, [&pool](auto task) { boost::asio::post(pool, task); });
  pool.join();
}

BENCHMARK(BM_ThreadPool)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_AsioThreadPool)->ArgName("threads")->Arg(1)->Arg(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
