#include "tessel/application/sub_system/logger_system.h"

#include <filesystem>

#include "tessel/application/application.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

namespace Tessel {
namespace {

constexpr unsigned kDefaultMaxSize = 1024;
constexpr unsigned kFileCount = 10;

// Linux paths are bytes: one the code page cannot represent (a directory
// named in Latin-1, say) is kept as it is, rather than emptied into the
// working directory.
std::string PathToAnsi(const std::string& path) {
  std::string ansi = Utf8ToAnsi(path);
  return ansi.empty() ? path : ansi;
}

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
  init_(PathToAnsi(config.GetString("application.basename")), PathToAnsi(path), maxSize,
        kFileCount);
  TESSEL_LOG(1) << "log Initialize:" << path;
}

void LoggerSystem::Uninitialize() { release_(); }

}  // namespace Tessel
