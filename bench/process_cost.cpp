// The cost a program adds around a child it runs: starts two commands
// alternately N times each and prints the median and p90 wall time and the
// largest peak resident set of each.
//
//   process_cost N <baseline command...> -- <measured command...>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
  double ms;
  long maxRssKb;
};

// Times one child from before fork until it is reaped, so process creation and exec count towards
// the figure.
Sample RunOnce(std::vector<char*>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // execv does not search PATH, so each command must start with a path to its program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak over
  // all children reaped so far.
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(), usage.ru_maxrss};
}

// Takes the samples by value, so sorting leaves the caller's vector in run order. With 10 samples
// the median is the sixth smallest and p90 the largest.
void Report(const char* name, std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  long rss = 0;
  for (const auto& s : samples) rss = std::max(rss, s.maxRssKb);
  std::printf("%-10s median %7.2f ms   p90 %7.2f ms   peak RSS %6.1f MB\n", name,
              samples[samples.size() / 2].ms, samples[samples.size() * 9 / 10].ms, rss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: process_cost N <baseline...> -- <measured...>\n");
    return 64;
  }
  int n = std::atoi(argv[1]);
  std::vector<char*> baseline, measured;
  std::vector<char*>* target = &baseline;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      target = &measured;
      continue;
    }
    target->push_back(argv[i]);
  }
  // execv needs a null pointer after the last argument.
  baseline.push_back(nullptr);
  measured.push_back(nullptr);
  std::vector<Sample> base, meas;
  // Alternating the two commands spreads a drift in machine load over both.
  for (int i = 0; i < n; ++i) {
    base.push_back(RunOnce(baseline));
    meas.push_back(RunOnce(measured));
  }
  Report("baseline", base);
  Report("measured", meas);
  // Report sorted only its own copies. What follows compares the two medians, not the runs pair by
  // pair.
  std::sort(base.begin(), base.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  std::sort(meas.begin(), meas.end(), [](auto& a, auto& b) { return a.ms < b.ms; });
  std::printf("added      median %7.2f ms\n", meas[n / 2].ms - base[n / 2].ms);
  std::printf("ratio      median %7.2f\n", meas[n / 2].ms / base[n / 2].ms);
}
