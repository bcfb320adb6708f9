// Side-by-side measurement for a shared, noisy machine: contenders run in
// alternating blocks within one process (the order reversed every other
// round), so that load from elsewhere falls on every side alike. Each block
// yields one figure; a contender is reported as the median of its blocks with
// their range, and two contenders are compared by the median of the ratios of
// the blocks they ran back to back.
//
// Single-threaded: call everything from the thread that runs main.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TesselBench {

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// "--rounds N" on the command line, else `fallback`.
inline int RoundsFrom(int argc, char** argv, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

struct Timing {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, summed over the threads
};

inline double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Runs `work(index)` on `threads` threads released together: the wall time
// from their release until the last has finished, and the CPU time they
// spent in `work`. Starting the threads is not timed.
inline Timing TimeThreads(int threads, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(size_t(threads), 0);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      double start = ThreadCpuSeconds();
      work(i);
      cpu[size_t(i)] = ThreadCpuSeconds() - start;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  Timing timing;
  timing.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (double c : cpu) timing.cpu += c;
  return timing;
}

// What a block yields: its figure from wall time and, where the block can
// tell, the same figure from the CPU time its threads used, which load from
// other processes does not inflate (0: none).
struct Figure {
  Figure(double value_, double cpu_ = 0) : value(value_), cpu(cpu_) {}  // implicit on purpose
  double value;
  double cpu;
};

class Interleaved {
 public:
  // `unit` names the figure every block returns ("ns/read").
  explicit Interleaved(std::string unit) : unit_(std::move(unit)) {}

  void Add(std::string name, std::function<Figure()> block) {
    contenders_.push_back({std::move(name), std::move(block), {}, {}});
  }

  void Run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < contenders_.size(); ++i) {
        Contender& c = contenders_[round % 2 ? contenders_.size() - 1 - i : i];
        Figure figure = c.block();
        c.figures.push_back(figure.value);
        c.cpu.push_back(figure.cpu);
      }
    }
  }

  void PrintFigures() const {
    bool cpu = HasCpu();
    std::printf("%-44s %10s %10s %10s", "", "median", "min", "max");
    if (cpu) std::printf(" %10s %10s %10s", "cpu median", "min", "max");
    std::printf("   (%s, %zu blocks)\n", unit_.c_str(),
                contenders_.empty() ? size_t{0} : contenders_[0].figures.size());
    for (const Contender& c : contenders_) {
      std::printf("%-44s", c.name.c_str());
      Print(SpreadOf(c.figures));
      if (cpu) Print(SpreadOf(c.cpu));
      std::printf("\n");
    }
  }

  // a / b block by block, from wall time and (where blocks tell) from CPU
  // time; with a goal, whether the wall-time median meets it (at most when
  // `atMost`, else at least).
  void PrintRatio(const std::string& label, const std::string& a, const std::string& b) const {
    PrintRatioLine(label, a, b);
    std::printf("\n");
  }
  void PrintRatio(const std::string& label, const std::string& a, const std::string& b, double goal,
                  bool atMost) const {
    Spread r = PrintRatioLine(label, a, b);
    bool met = atMost ? r.median <= goal : r.median >= goal;
    std::printf("   goal %s %.2f: %s\n", atMost ? "<=" : ">=", goal, met ? "met" : "NOT met");
  }

 private:
  struct Contender {
    std::string name;
    std::function<Figure()> block;
    std::vector<double> figures;
    std::vector<double> cpu;
  };

  bool HasCpu() const {
    for (const Contender& c : contenders_) {
      for (double x : c.cpu) {
        if (x != 0) return true;
      }
    }
    return false;
  }

  static void Print(const Spread& s) {
    std::printf(" %10.4g %10.4g %10.4g", s.median, s.min, s.max);
  }

  static Spread RatioOf(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> ratios;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) ratios.push_back(x[i] / y[i]);
    return SpreadOf(ratios);
  }

  Spread PrintRatioLine(const std::string& label, const std::string& a,
                        const std::string& b) const {
    const Contender& x = Find(a);
    const Contender& y = Find(b);
    Spread r = RatioOf(x.figures, y.figures);
    std::printf("%-44s", label.c_str());
    Print(r);
    if (HasCpu()) Print(RatioOf(x.cpu, y.cpu));
    return r;
  }

  const Contender& Find(const std::string& name) const {
    for (const Contender& c : contenders_) {
      if (c.name == name) return c;
    }
    std::fprintf(stderr, "no contender %s\n", name.c_str());
    std::abort();
  }

  std::string unit_;
  std::vector<Contender> contenders_;
};

}  // namespace TesselBench
