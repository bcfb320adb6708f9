#include "tessel/application/sub_system/logger_system.h"

#include <filesystem>

#include "tessel/application/application.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

constexpr unsigned kDefaultMaxSize = 1024;
constexpr unsigned kFileCount = 10;

}  // namespace

LoggerSystem::LoggerSystem() : LoggerSystem(::InitLogger, ::ReleaseLogger) {}

LoggerSystem::LoggerSystem(InitFunction init, ReleaseFunction release)
    : init_(init), release_(release) {}

void LoggerSystem::Initialize(Application& app) {
  LayeredConfiguration& config = app.Config();
  std::string path = config.GetString("log.path");
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  unsigned maxSize = config.Has("log.maxsize") ? config.GetUInt("log.maxsize") : kDefaultMaxSize;
  init_(Utf8ToAnsi(config.GetString("application.basename")), Utf8ToAnsi(path), maxSize,
        kFileCount);
  TESSEL_LOG(1) << "log Initialize:" << path;
}

void LoggerSystem::Uninitialize() { release_(); }

}  // namespace Tessel
