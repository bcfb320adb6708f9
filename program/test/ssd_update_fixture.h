// SSDUpdate end to end: the built program installed into a temporary
// directory beside the flasher simulator, reporting to a loopback receiver.
// The fixture and helpers of the program tests on every system.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/report_receiver.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace SSDUpdateTesting {

namespace fs = std::filesystem;
using Tessel::Testing::ChildResult;
using Tessel::Testing::ReceivedReport;

inline constexpr const char* kDevId = SSDUPDATE_APPID_DEV;
inline constexpr const char* kTestId = SSDUPDATE_APPID_TEST;
inline constexpr const char* kReleaseId = SSDUPDATE_APPID_RELEASE;
inline constexpr const char* kFlasher = "UpgradeFW_SBFK6R9T.exe";
// How long one run may take. Generous: a passing run takes a few seconds,
// but under Wine on a loaded machine starting a process has been seen to
// stall for half a minute.
inline constexpr std::chrono::seconds kRunLimit{60};

// The system's words (each system's test file has them) for a post that
// found no server listening, and for a program file that is not there.
extern const char* const kCannotConnect;
extern const char* const kNoSuchFile;
// And whether the copies the tests start are privileged (root; SYSTEM or an
// elevated administrator, as every process under Wine is), a way to let
// everyone change a file or directory, and the words a privileged copy
// refuses to start a flasher with when `path` is such.
bool CopiesArePrivileged();
bool LetEveryoneChange(const fs::path& path);
std::string ChangeableByOthers(const fs::path& path);

// The program's file name ("SSDUpdate", or "SSDUpdate.exe" on Windows).
inline std::string ProgramFile() { return fs::path(SSDUPDATE_PATH).filename().string(); }

// Puts the program and the flasher simulator into `dir`. Copied before
// anything starts: on POSIX a child forked meanwhile would hold the new file
// open for writing, and it could not be executed.
inline void Install(const fs::path& dir) {
  fs::copy_file(SSDUPDATE_PATH, dir / ProgramFile());
  fs::copy_file(FLASHER_PATH, dir / kFlasher);
}

// A log file's text, its lines ending in "\n" (on Windows they end in
// "\r\n").
inline std::string ReadLog(const fs::path& file) {
  std::string text = Tessel::Testing::ReadFile(file);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

inline size_t Lines(const fs::path& file) {
  std::string text = Tessel::Testing::ReadFile(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs `run` on a thread of its own, joined when it goes.
class Background {
 public:
  explicit Background(std::function<void()> run) : thread_(std::move(run)) {}
  ~Background() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class SSDUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Install(install_.path());
    WriteIni("");
    env_ = {
        {"appdata", std::nullopt},     {"APPDATA", std::nullopt},
        {"programdata", std::nullopt}, {"PROGRAMDATA", std::nullopt},
        {"runmode", std::nullopt},     {"RUNMODE", std::nullopt},
        {"FLASHER_EXIT_CODE", "0"},    {"FLASHER_SIGNAL", std::nullopt},
        {"FLASHER_DURATION_MS", "0"},  {"FLASHER_RECORD", (install_ / "flasher.record").string()}};
  }

  // An installation's configuration: telemetry goes to the receiver. The
  // single-instance guard is off, since tests run side by side, unless a
  // test is about the guard.
  void WriteIni(const std::string& extra, bool guard = false) {
    WriteIniIn(install_.path(), extra, guard);
  }
  void WriteIniIn(const fs::path& dir, const std::string& extra, bool guard = false) {
    std::ofstream(dir / "SSDUpdate.ini") << (guard ? "" : "[application]\nsingleton=false\n")
                                         << "[marlin.f1]\nendpoint=" << receiver_.Origin() << "\n"
                                         << extra;
  }

  ChildResult Run(std::function<void(pid_t)> whileRunning = {},
                  const Tessel::Testing::ChildStart& start = {}) {
    // Started from elsewhere: the flasher must still run in the installation.
    return Tessel::Testing::RunChild((install_ / ProgramFile()).string(), {}, env_,
                                     elsewhere_.path().string(), whileRunning, kRunLimit, start);
  }
  // The simulated flasher "flashes" until `file` holds `text`, for at most
  // `limitMs`.
  static void FlashUntil(std::map<std::string, std::optional<std::string>>& env,
                         const fs::path& file, const std::string& text, int limitMs = 25000) {
    env["FLASHER_UNTIL_FILE"] = file.string();
    env["FLASHER_UNTIL_TEXT"] = text;
    env["FLASHER_DURATION_MS"] = std::to_string(limitMs);
  }

  // A copy installed in `dir`, started with `env`.
  ChildResult RunIn(const fs::path& dir,
                    const std::map<std::string, std::optional<std::string>>& env) {
    return Tessel::Testing::RunChild((dir / ProgramFile()).string(), {}, env, "", {}, kRunLimit);
  }

  // Where the instance "f1" with the release id spools what it could not send.
  fs::path Spool() const { return install_ / (std::string("marlin_f1_") + kReleaseId + ".spool"); }

  std::string Log() const { return ReadLog(install_ / "log" / "SSDUpdate.log"); }

  // Events in the order the receiver accepted them.
  std::vector<Json::Value> Events() {
    std::vector<Json::Value> events;
    for (const ReceivedReport& r : receiver_.Received()) {
      for (const Json::Value& e : r.json["$sp"]) events.push_back(e);
    }
    return events;
  }

  Tessel::Testing::ReportReceiver receiver_;
  Tessel::Testing::TempDir install_;
  Tessel::Testing::TempDir elsewhere_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace SSDUpdateTesting
