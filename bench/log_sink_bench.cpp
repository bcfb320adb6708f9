// Log statements per second into a file: the framework's statement against
// spdlog used directly with the same sink settings (rotating file, flush on
// every line).
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tessel/foundation/log.h"

namespace {

std::string TempDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/log_sink_bench.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

void BM_TesselLog(benchmark::State& state) {
  if (state.thread_index() == 0) InitLogger("tessel", TempDir(), 64 * 1024, 2);
  int i = 0;
  for (auto _ : state) {
    TESSEL_LOG(1) << "statement " << ++i << " of thread " << state.thread_index();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ReleaseLogger();
}

std::shared_ptr<spdlog::logger> g_direct;

void BM_SpdlogDirect(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(TempDir() + "/direct.log",
                                                                       64u << 20, 2);
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%t] [%s:%#] [%!] %v");
    g_direct = std::make_shared<spdlog::logger>("direct", sink);
    g_direct->flush_on(spdlog::level::trace);
  }
  int i = 0;
  for (auto _ : state) {
    g_direct->log(spdlog::source_loc{__FILE__, __LINE__, "BM_SpdlogDirect"}, spdlog::level::info,
                  "statement {} of thread {}", ++i, state.thread_index());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_direct.reset();
}

BENCHMARK(BM_TesselLog)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_SpdlogDirect)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(TempDir());
}
