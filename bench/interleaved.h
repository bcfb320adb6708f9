// Side-by-side measurement for a shared, noisy machine: contenders run in
// alternating blocks within one process (the order reversed every other
// round), so that load from elsewhere falls on every side alike. Each block
// yields one figure; a contender is reported as the median of its blocks with
// their range, and two contenders are compared by the median of the ratios of
// the blocks they ran back to back.
//
// Single-threaded: call everything from the thread that runs main.
#pragma once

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

// Runs `work(index)` on `threads` threads released together; the wall time
// in seconds from their release until the last has finished. Starting the
// threads is not timed.
inline double TimeThreads(int threads, const std::function<void(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work(i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Interleaved {
 public:
  // `unit` names the figure every block returns ("ns/read").
  explicit Interleaved(std::string unit) : unit_(std::move(unit)) {}

  void Add(std::string name, std::function<double()> block) {
    contenders_.push_back({std::move(name), std::move(block), {}});
  }

  void Run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < contenders_.size(); ++i) {
        Contender& c = contenders_[round % 2 ? contenders_.size() - 1 - i : i];
        c.figures.push_back(c.block());
      }
    }
  }

  Spread Of(const std::string& name) const { return SpreadOf(Find(name).figures); }

  // Block by block, a / b.
  Spread Ratio(const std::string& a, const std::string& b) const {
    const auto& x = Find(a).figures;
    const auto& y = Find(b).figures;
    std::vector<double> ratios;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) ratios.push_back(x[i] / y[i]);
    return SpreadOf(ratios);
  }

  void PrintFigures() const {
    std::printf("%-36s %12s %12s %12s   (%s, %zu blocks)\n", "", "median", "min", "max",
                unit_.c_str(), contenders_.empty() ? size_t{0} : contenders_[0].figures.size());
    for (const Contender& c : contenders_) {
      Spread s = SpreadOf(c.figures);
      std::printf("%-36s %12.1f %12.1f %12.1f\n", c.name.c_str(), s.median, s.min, s.max);
    }
  }

  void PrintRatio(const std::string& label, const std::string& a, const std::string& b) const {
    Spread r = Ratio(a, b);
    std::printf("%-36s %12.3f %12.3f %12.3f\n", label.c_str(), r.median, r.min, r.max);
  }

  // Also whether the median meets `goal` (at most when `atMost`, else at
  // least).
  void PrintRatio(const std::string& label, const std::string& a, const std::string& b, double goal,
                  bool atMost) const {
    Spread r = Ratio(a, b);
    bool met = atMost ? r.median <= goal : r.median >= goal;
    std::printf("%-36s %12.3f %12.3f %12.3f   goal %s %.2f: %s\n", label.c_str(), r.median, r.min,
                r.max, atMost ? "<=" : ">=", goal, met ? "met" : "NOT met");
  }

 private:
  struct Contender {
    std::string name;
    std::function<double()> block;
    std::vector<double> figures;
  };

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
