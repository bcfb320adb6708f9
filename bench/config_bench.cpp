// Reads from a layered configuration shaped like the application's: seven
// layers (memory, four files, internal, system) with the key answered by the
// fifth, the installation directory's ini file. Each read on 1 thread and on
// 2 threads reading at once, in alternating blocks; each block's figure is
// nanoseconds per read on each thread (wall time over reads per thread),
// beside the CPU time per read. Reads that scale cost the same per read on 2
// threads as on 1; on a loaded machine the 2 threads may not run at once,
// which stretches the wall time but not the CPU time.
//
//   config_bench [--rounds N]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "interleaved.h"
#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/config/json_file_configuration.h"
#include "tessel/foundation/config/layered_configuration.h"
#include "tessel/foundation/config/memory_configuration.h"

namespace {

using namespace Tessel;

std::string TempDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/config_bench.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

// Every layer holds some unrelated keys, as real ones do.
void Fill(Configuration& layer, const std::string& tag) {
  for (int section = 0; section < 8; ++section) {
    for (int key = 0; key < 6; ++key) {
      layer.SetString(tag + ".s" + std::to_string(section) + ".k" + std::to_string(key), "value");
    }
  }
}

template <typename File>
std::shared_ptr<File> FileLayer(const std::string& name, const std::string& tag) {
  auto file = std::make_shared<File>(TempDir() + "/" + name, true);
  Fill(*file, tag);
  return file;
}

LayeredConfiguration& AppConfig() {
  static LayeredConfiguration* config = [] {
    auto* layered = new LayeredConfiguration;
    auto memory = std::make_shared<MemoryConfiguration>();
    auto internal = std::make_shared<MemoryConfiguration>();
    auto system = std::make_shared<MemoryConfiguration>();
    Fill(*memory, "memory");
    Fill(*internal, "application");
    Fill(*system, "system");
    internal->SetString("application.dir", "/opt/corvid/ssdupdate");
    layered->Add(memory, true, -100);
    layered->Add(system, false, 100);
    layered->Add(internal, "INTERNAL", false, 1);

    auto dirIni = FileLayer<IniFileConfiguration>("dir.ini", "dirini");
    dirIni->SetString("threadpool.size", "8");
    dirIni->SetString("log.path", "${application.dir}/log");
    layered->Add(dirIni, "application.dir.ini", true, 0);
    layered->Add(FileLayer<IniFileConfiguration>("data.ini", "dataini"), "application.datapath.ini",
                 true, -1);
    layered->Add(FileLayer<JsonFileConfiguration>("dir.json", "dirjson"), "application.dir.json",
                 true, 0);
    layered->Add(FileLayer<JsonFileConfiguration>("data.json", "datajson"),
                 "application.datapath.json", true, -1);
    return layered;
  }();
  return *config;
}

constexpr int kReadsPerThread = 50000;

// Wall time and CPU time per read, on each thread.
TesselBench::Figure NsPerRead(int threads, const std::function<void()>& read) {
  TesselBench::Timing t = TesselBench::TimeThreads(threads, [&](int) {
    for (int i = 0; i < kReadsPerThread; ++i) read();
  });
  return {t.wall * 1e9 / kReadsPerThread, t.cpu * 1e9 / kReadsPerThread / threads};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = TesselBench::RoundsFrom(argc, argv, 12);
  const LayeredConfiguration& config = AppConfig();
  ConfigurationView view("rpcserver.main", AppConfig());
  struct Read {
    const char* name;
    std::function<void()> read;
  };
  const Read reads[] = {
      {"GetString", [&] { benchmark::DoNotOptimize(config.GetString("threadpool.size")); }},
      // "${application.dir}/log"
      {"GetString with ${}", [&] { benchmark::DoNotOptimize(config.GetString("log.path")); }},
      // A subsystem's read: the section misses in every layer, then the
      // top-level key is found.
      {"view GetInt with fallback",
       [&] { benchmark::DoNotOptimize(view.GetInt("threadpool.size")); }},
  };
  TesselBench::Interleaved bench("ns per read");
  for (const Read& r : reads) {
    for (int threads : {1, 2}) {
      bench.Add(std::string(r.name) + (threads == 1 ? ", 1 thread" : ", 2 threads"),
                [&r, threads] { return NsPerRead(threads, r.read); });
    }
  }
  bench.Run(rounds);
  bench.PrintFigures();
  for (const Read& r : reads) {
    std::string name = r.name;
    bench.PrintRatio(name + ", 2 / 1 threads", name + ", 2 threads", name + ", 1 thread", 1.2,
                     true);
  }
  std::filesystem::remove_all(TempDir());
}
