/*
 * Sets up crash reporting from the configuration and can crash the process on purpose to test it.
 * Initialize creates the crash folder, fills a record of fixed-size fields and hands it to the
 * crash library together with a callback; Start then performs the test crash if asked. Without
 * "orra.appid", or when a field or the library refuses, the program simply goes on without
 * reporting.
 */
#include "tessel/application/sub_system/crash_system.h"

#include <algorithm>
#include <filesystem>

#include "tessel/application/application.h"
#include "tessel/foundation/digest.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/platform/crash_sdk.h"
#include "tessel/sys/path.h"

namespace Tessel {
namespace {

constexpr size_t kAppendFileLimit = 260;

// The callback returns a pointer into this string, so it must outlive the call. Initialize builds
// it in advance, which spares the crashing process the conversion.
std::u16string g_crashMessage;

// Linux paths are bytes: those that are not UTF-8 travel as the lone
// surrogates U+DC80..U+DCFF, which the crash library turns back into bytes.
std::u16string PathToWide(const std::string& path) {
  std::u16string wide;
  for (size_t i = 0; i < path.size();) {
    std::u16string piece;
    size_t length = 1;
    // Takes the shortest run of bytes that converts, four being the longest UTF-8 sequence. A byte
    // that starts none, such as 0xFF, becomes U+DCFF.
    for (; length <= 4 && i + length <= path.size(); ++length) {
      piece = Utf8ToWide(path.substr(i, length));
      if (!piece.empty()) break;
    }
    if (piece.empty()) {
      wide += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(path[i]));
      ++i;
    } else {
      wide += piece;
      i += length;
    }
  }
  return wide;
}

// Copies text with its terminator; false when it does not fit.
template <size_t N>
bool CopyField(char16_t (&field)[N], const std::u16string& wide) {
  // The terminator needs a place too: a field of 8 holds at most 7 characters.
  if (wide.size() >= N) return false;
  std::copy(wide.begin(), wide.end(), field);
  field[wide.size()] = u'\0';
  return true;
}

// The volatile qualifiers and the attributes keep the compiler from removing or diagnosing the
// null store, so that a real fault occurs.
__attribute__((no_sanitize("undefined"), noinline)) void CrashThroughNull() {
  volatile int* volatile address = nullptr;
  *address = 0;
}

}  // namespace

void CrashSystem::Initialize(Application& app) {
  LayeredConfiguration& config = app.Config();
  if (!config.Has("orra.appid")) return;
  std::string crashPath = config.GetString("crash.path");
  std::error_code ignored;
  std::filesystem::create_directories(Sys::PathFromUtf8(crashPath), ignored);
  g_crashMessage = Utf8ToWide(config.GetString("application.name") + " crashed");

  std::string appId = config.GetString("orra.appid");
  std::string version = config.GetString("application.version");
  CrashInfo info{};
  if (!CopyField(info.appId, Utf8ToWide(appId)) || !CopyField(info.version, Utf8ToWide(version))) {
    TESSEL_LOG(3) << "crash reporting off: orra.appid and application.version must be shorter than "
                  << sizeof(info.appId) / sizeof(info.appId[0]) << " characters";
    return;
  }
  // The id stays the same from run to run while the MAC address and application id do, and differs
  // between applications on one machine.
  CopyField(info.deviceId,
            Utf8ToWide(Md5Digest(config.GetString("system.mac") + appId).HexDigest(false)));
  if (config.Has("crash.appendfile")) {
    std::string appendFile = config.GetString("crash.appendfile");
    if (appendFile.size() < kAppendFileLimit) CopyField(info.appendFile, PathToWide(appendFile));
  }
  if (!InitSDK(PathToWide(crashPath).c_str(), info, OnCrashCallback)) {
    TESSEL_LOG(3) << "crash reporting off: cannot use " << crashPath;
    return;
  }
  crashTest_ = config.GetBool("crash.test", false);
}

void CrashSystem::Start() {
  // Initialize reads this setting after InitSDK has succeeded, so the test crash meets a working
  // reporter.
  if (crashTest_) CrashThroughNull();
}

const char16_t* CrashSystem::OnCrashCallback() {
  TESSEL_LOG(3) << "app crashed";
  return g_crashMessage.c_str();
}

}  // namespace Tessel
