#include "tessel/application/sub_system/logger_system.h"

#include <filesystem>

#include "tessel/application/application.h"
#include "tessel/foundation/log.h"
#include "tessel/sys/path.h"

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
  std::filesystem::create_directories(Sys::PathFromUtf8(path), ignored);
  unsigned maxSize = config.Has("log.maxsize") ? config.GetUInt("log.maxsize") : kDefaultMaxSize;
  // UTF-8 as configured, not the ANSI code page: the sink opens its file by
  // its wide name, so a directory the code page cannot spell still works.
  init_(config.GetString("application.basename"), path, maxSize, kFileCount);
  TESSEL_LOG(1) << "log Initialize:" << path;
}

void LoggerSystem::Uninitialize() { release_(); }

}  // namespace Tessel
