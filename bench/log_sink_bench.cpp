// Log statements per second into one file: the framework's statement against
// spdlog used directly with the same settings (rotating file, the same line
// pattern, flush on every line), on 1 and 2 threads. Both sides write the
// same file in turn, in alternating blocks; each block's figure is
// thousands of statements per second.
//
//   log_sink_bench [--rounds N]
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "interleaved.h"
#include "tessel/foundation/log.h"

namespace {

constexpr int kStatementsPerThread = 50000;
constexpr unsigned kMaxSizeKiB = 64 * 1024;
constexpr unsigned kRotated = 2;

std::string TempDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/log_sink_bench.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

double Rate(int threads, double seconds) { return threads * kStatementsPerThread / seconds / 1000; }

double TesselBlock(int threads) {
  InitLogger("bench", TempDir(), kMaxSizeKiB, kRotated);
  double seconds = TesselBench::TimeThreads(threads, [](int thread) {
    for (int i = 0; i < kStatementsPerThread; ++i) {
      TESSEL_LOG(1) << "statement " << i << " of thread " << thread;
    }
  });
  ReleaseLogger();
  return Rate(threads, seconds);
}

double SpdlogBlock(int threads) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      TempDir() + "/bench.log", size_t{kMaxSizeKiB} * 1024, kRotated);
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] [%!] %v");
  spdlog::logger logger("direct", sink);
  logger.flush_on(spdlog::level::trace);
  double seconds = TesselBench::TimeThreads(threads, [&](int thread) {
    for (int i = 0; i < kStatementsPerThread; ++i) {
      logger.log(spdlog::source_loc{__FILE__, __LINE__, "SpdlogBlock"}, spdlog::level::info,
                 "statement {} of thread {}", i, thread);
    }
  });
  return Rate(threads, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = TesselBench::RoundsFrom(argc, argv, 10);
  TesselBench::Interleaved bench("k statements/s");
  bench.Add("tessel, 1 thread", [] { return TesselBlock(1); });
  bench.Add("spdlog, 1 thread", [] { return SpdlogBlock(1); });
  bench.Add("tessel, 2 threads", [] { return TesselBlock(2); });
  bench.Add("spdlog, 2 threads", [] { return SpdlogBlock(2); });
  bench.Run(rounds);
  bench.PrintFigures();
  bench.PrintRatio("tessel / spdlog, 1 thread", "tessel, 1 thread", "spdlog, 1 thread", 0.95,
                   false);
  bench.PrintRatio("tessel / spdlog, 2 threads", "tessel, 2 threads", "spdlog, 2 threads", 0.95,
                   false);
  std::filesystem::remove_all(TempDir());
}
