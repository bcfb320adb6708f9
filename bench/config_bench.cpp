// Reads from a layered configuration shaped like the application's: seven
// layers (memory, four files, internal, system) with the key answered by the
// fifth, the installation directory's ini file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

void BM_GetString(benchmark::State& state) {
  const LayeredConfiguration& config = AppConfig();
  for (auto _ : state) benchmark::DoNotOptimize(config.GetString("threadpool.size"));
}

void BM_GetStringWithReference(benchmark::State& state) {
  const LayeredConfiguration& config = AppConfig();
  for (auto _ : state) benchmark::DoNotOptimize(config.GetString("log.path"));
}

void BM_GetInt(benchmark::State& state) {
  const LayeredConfiguration& config = AppConfig();
  for (auto _ : state) benchmark::DoNotOptimize(config.GetInt("threadpool.size"));
}

// A subsystem's read: the section misses in every layer, then the top-level
// key is found.
void BM_ViewGetIntWithFallback(benchmark::State& state) {
  ConfigurationView view("rpcserver.main", AppConfig());
  for (auto _ : state) benchmark::DoNotOptimize(view.GetInt("threadpool.size"));
}

BENCHMARK(BM_GetString)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetStringWithReference);
BENCHMARK(BM_GetInt);
BENCHMARK(BM_ViewGetIntWithFallback);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(TempDir());
}
