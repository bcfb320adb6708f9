// A save is crash-safe only if the new contents reach the disk before the
// rename makes them the file. This test binary puts its own fsync and rename
// in front of the C library's to see the order in which a save calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "../config_test_util.h"
#include "tessel/foundation/config/ini_file_configuration.h"

namespace {

std::vector<std::string> g_calls;
bool g_recording = false;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string PathOf(int fd) {
  char link[PATH_MAX];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  return n < 0 ? std::string() : std::string(link, static_cast<size_t>(n));
}

void Record(const std::string& call) {
  if (g_recording) g_calls.push_back(call);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  Record("sync " + PathOf(fd));
  static const auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

int fdatasync(int fd) {
  Record("sync " + PathOf(fd));
  static const auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}

int rename(const char* from, const char* to) {
  Record(std::string("rename ") + from + " " + to);
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

}  // extern "C"

namespace Tessel {
namespace {

TEST(FileConfigurationSave, SyncsTheNewContentsBeforeRenamingThemIn) {
  TempDir dir;
  const std::string path = dir.File("app.ini");
  Exposed<IniFileConfiguration> ini(path, true);
  for (const char* value : {"1", "2"}) {  // creating the file, then replacing it
    g_calls.clear();
    g_recording = true;
    ini.SetString("k", value);
    g_recording = false;
    ASSERT_EQ(ReadFile(path), std::string("k=") + value + "\n");

    size_t renamed = g_calls.size();
    std::string temporary;
    for (size_t i = 0; i < g_calls.size(); ++i) {
      const std::string suffix = " " + path;
      const std::string& call = g_calls[i];
      if (call.rfind("rename ", 0) == 0 && call.size() > suffix.size() &&
          call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0) {
        renamed = i;
        temporary = call.substr(7, call.size() - 7 - suffix.size());
      }
    }
    ASSERT_LT(renamed, g_calls.size()) << "no rename onto the file";
    bool synced = false;
    for (size_t i = 0; i < renamed; ++i) synced = synced || g_calls[i] == "sync " + temporary;
    EXPECT_TRUE(synced) << "the temporary file " << temporary << " was not synced before "
                        << g_calls[renamed];
  }
}

}  // namespace
}  // namespace Tessel
