// Lateness of repeating 10 ms timer tasks: when a callback starts against
// its deadline (the previous callback's end plus the interval, the tasks
// being fixed-delay). Negative values are early firings: waits are cut to
// whole milliseconds. Reports the median and the 99th percentile in
// microseconds over about three seconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/foundation/thread/timer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kInterval = std::chrono::milliseconds(10);
constexpr int kFiringsPerTask = 300;

class Lateness {
 public:
  void Add(Clock::duration late) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(std::chrono::duration<double, std::micro>(late).count());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  double Percentile(double p) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))];
  }

 private:
  std::mutex mutex_;
  std::vector<double> samples_;
};

void BM_RelativeTimerLateness(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  Lateness lateness;
  for (auto _ : state) {
    Tessel::RelativeTimer timer;
    // Per task: the deadline its next firing is due at. Only the timer
    // thread touches it.
    std::vector<Clock::time_point> due(static_cast<size_t>(tasks));
    std::vector<int> firings(static_cast<size_t>(tasks), 0);
    auto start = Clock::now();
    for (int t = 0; t < tasks; ++t) {
      size_t i = static_cast<size_t>(t);
      due[i] = Clock::now() + kInterval;
      timer.Add(
          "task" + std::to_string(t),
          [&, i] {
            auto now = Clock::now();
            if (firings[i]++ < kFiringsPerTask) lateness.Add(now - due[i]);
            due[i] = Clock::now() + kInterval;
          },
          std::chrono::nanoseconds(kInterval).count(), false, false);
    }
    while (lateness.Count() < static_cast<size_t>(tasks * kFiringsPerTask)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    timer.Stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["median_us"] = lateness.Percentile(0.5);
  state.counters["p99_us"] = lateness.Percentile(0.99);
  state.counters["max_us"] = lateness.Percentile(1.0);
}

BENCHMARK(BM_RelativeTimerLateness)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
