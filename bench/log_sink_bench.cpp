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

constexpr int kStatementsPerThread = 20000;
constexpr unsigned kMaxSizeKiB = 64 * 1024;
constexpr unsigned kRotated = 2;

std::string TempDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/log_sink_bench.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

// Thousands of statements per second of wall time, and per second of the
// threads' CPU time.
TesselBench::Figure Rate(int threads, const TesselBench::Timing& t) {
  double statements = double(threads) * kStatementsPerThread;
  return {statements / t.wall / 1000, statements / t.cpu / 1000};
}

std::string LogFile() { return TempDir() + "/bench.log"; }

TesselBench::Figure TesselBlock(int threads, int statements = kStatementsPerThread) {
  InitLogger("bench", TempDir(), kMaxSizeKiB, kRotated);
  TesselBench::Timing t = TesselBench::TimeThreads(threads, [statements](int thread) {
    for (int i = 0; i < statements; ++i) {
      TESSEL_LOG(1) << "statement " << i << " of thread " << thread;
    }
  });
  ReleaseLogger();
  return Rate(threads, t);
}

TesselBench::Figure SpdlogBlock(int threads, int statements = kStatementsPerThread) {
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      LogFile(), size_t{kMaxSizeKiB} * 1024, kRotated);
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] [%!] %v");
  spdlog::logger logger("direct", sink);
  logger.flush_on(spdlog::level::trace);
  TesselBench::Timing t = TesselBench::TimeThreads(threads, [&](int thread) {
    // The name the framework's statement shows here, so that lines are
    // equally long on both sides.
    static const std::string function(tessel_log_sink::QualifiedFunctionName(__PRETTY_FUNCTION__));
    for (int i = 0; i < statements; ++i) {
      logger.log(spdlog::source_loc{__FILE__, __LINE__, function.c_str()}, spdlog::level::info,
                 "statement {} of thread {}", i, thread);
    }
  });
  return Rate(threads, t);
}

// Bytes one statement adds to the file.
uintmax_t LineBytes(TesselBench::Figure (*block)(int, int)) {
  uintmax_t before = std::filesystem::exists(LogFile()) ? std::filesystem::file_size(LogFile()) : 0;
  block(1, 1);
  return std::filesystem::file_size(LogFile()) - before;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = TesselBench::RoundsFrom(argc, argv, 30);
  TesselBench::Interleaved bench("k statements/s");
  bench.Add("tessel, 1 thread", [] { return TesselBlock(1); });
  bench.Add("spdlog, 1 thread", [] { return SpdlogBlock(1); });
  bench.Add("tessel, 2 threads", [] { return TesselBlock(2); });
  bench.Add("spdlog, 2 threads", [] { return SpdlogBlock(2); });
  std::printf("bytes per line: tessel %ju, spdlog %ju\n\n", LineBytes(TesselBlock),
              LineBytes(SpdlogBlock));
  bench.Run(rounds);
  bench.PrintFigures();
  bench.PrintRatio("tessel / spdlog, 1 thread", "tessel, 1 thread", "spdlog, 1 thread", 0.95,
                   false);
  bench.PrintRatio("tessel / spdlog, 2 threads", "tessel, 2 threads", "spdlog, 2 threads", 0.95,
                   false);
  std::filesystem::remove_all(TempDir());
}
