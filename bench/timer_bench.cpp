// Lateness of repeating 10 ms timer tasks: how long after the deadline the
// timer computed for a firing its callback starts, on the task's own clock
// (the tasks are fixed-delay, so each deadline is the previous callback's end
// plus the interval). Negative values would be early firings.
//
// Against a floor: one thread waiting on a condition variable for the same
// kind of deadline, which is as punctual as any timer thread can be. Blocks
// of one task, of sixteen tasks and of the floor alternate; each block's
// figure is its median lateness in microseconds. Also printed: the earliest
// and the 99th percentile over all firings of each side.
//
//   timer_bench [--rounds N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interleaved.h"
#include "thread/timer_impl.h"

namespace {

using namespace Tessel;
constexpr int64_t kIntervalNs = 10000000;
constexpr size_t kFiringsPerTask = 40;

class Samples {
 public:
  void Add(double late) {
    std::lock_guard<std::mutex> lock(mutex_);
    block_.push_back(late);
  }
  size_t BlockSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return block_.size();
  }
  // Ends a block: its median; its samples join the whole run's.
  double EndBlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    double median = TesselBench::SpreadOf(block_).median;
    all_.insert(all_.end(), block_.begin(), block_.end());
    block_.clear();
    return median;
  }
  double Percentile(double p) {
    std::vector<double> sorted = all_;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[static_cast<size_t>(p * double(sorted.size() - 1))];
  }

 private:
  std::mutex mutex_;
  std::vector<double> block_;
  std::vector<double> all_;
};

// A fixed-delay task that notes, at the start of each callback, its lateness
// against the deadline the timer is firing it for (rescheduling comes after
// the callback), for its first kFiringsPerTask firings.
class ProbedTask : public RelativeTimerTask {
 public:
  explicit ProbedTask(Samples& samples)
      : RelativeTimerTask(
            "probed", [this] { Note(); }, kIntervalNs, false, false),
        samples_(samples) {}

 private:
  void Note() {
    int64_t late = Now() - Deadline();
    if (firings_++ < kFiringsPerTask) samples_.Add(double(late) / 1000);
  }

  Samples& samples_;
  size_t firings_ = 0;  // timer thread only
};

double TimerBlock(Samples& samples, size_t tasks) {
  auto timer = std::make_shared<RelativeTimerImpl>(std::chrono::minutes(1));
  for (size_t i = 0; i < tasks; ++i) timer->Add(std::make_shared<ProbedTask>(samples));
  while (samples.BlockSize() < tasks * kFiringsPerTask) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  timer->Stop();
  return samples.EndBlock();
}

// The floor: a thread that waits on a condition variable, with the same
// fixed-delay rule, and nothing else.
double FloorBlock(Samples& samples) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  auto deadline = Clock::now() + std::chrono::nanoseconds(kIntervalNs);
  for (size_t i = 0; i < kFiringsPerTask; ++i) {
    while (never.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    samples.Add(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
    deadline = Clock::now() + std::chrono::nanoseconds(kIntervalNs);
  }
  return samples.EndBlock();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = TesselBench::RoundsFrom(argc, argv, 8);
  Samples one, sixteen, floor;
  TesselBench::Interleaved bench("median lateness, us");
  bench.Add("timer, 1 task", [&] { return TimerBlock(one, 1); });
  bench.Add("floor: condition wait, 1 thread", [&] { return FloorBlock(floor); });
  bench.Add("timer, 16 tasks", [&] { return TimerBlock(sixteen, 16); });
  bench.Run(rounds);
  bench.PrintFigures();
  bench.PrintRatio("timer, 1 task / floor", "timer, 1 task", "floor: condition wait, 1 thread");
  std::printf("\nover all firings, us:  %12s %12s\n", "earliest", "p99");
  struct Side {
    const char* name;
    Samples& samples;
  };
  bool early = false;
  for (const Side& side :
       {Side{"timer, 1 task", one}, Side{"floor", floor}, Side{"timer, 16 tasks", sixteen}}) {
    double earliest = side.samples.Percentile(0);
    std::printf("%-22s %12.1f %12.1f\n", side.name, earliest, side.samples.Percentile(0.99));
    if (&side.samples != &floor && earliest < 0) early = true;
  }
  std::printf("\ngoal: no firing before its deadline: %s\n", early ? "NOT met" : "met");
  return 0;
}
