// The test program installed in a directory of its own with a
// configuration, run in the background, for tests across processes.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace Tessel::Testing {

// A copy of the test program with its configuration, run in the background.
class Node {
 public:
  Node(const std::string& ini, const std::string& mode) {
    std::filesystem::copy_file(TEST_APP_PATH, Program());
    WriteFile(dir_ / "TestApp.ini", ini);
    env_ = {{"TEST_APP_MODE", mode},       {"TEST_APP_OUT", (dir_ / "out").string()},
            {"appdata", std::nullopt},     {"APPDATA", std::nullopt},
            {"programdata", std::nullopt}, {"PROGRAMDATA", std::nullopt}};
  }
  ~Node() { Stop(); }

  void Start() {
    pid_ = 0;
    // A restart must not be taken for ready by what the last run logged.
    std::filesystem::remove(dir_ / "log" / "TestApp.log");
    runner_ = std::thread([this] {
      result_ = RunChild(Program().string(), {}, env_, "", [this](pid_t pid) { pid_ = pid; });
    });
    ASSERT_TRUE(Eventually([this] { return pid_ != 0; }));
  }
  // Asks for termination and waits for the end.
  void Stop() {
    if (!runner_.joinable()) return;
    Eventually([this] { return Waiting(); });
    EXPECT_TRUE(RequestTermination(pid_)) << "pid " << pid_;
    runner_.join();
  }
  // Ends it at once, with no chance to clean up.
  void Kill() {
    if (!runner_.joinable()) return;
    KillProcess(pid_);
    runner_.join();
  }
  // Another copy from the same installation, to its end.
  ChildResult RunAnother(const std::string& mode) {
    auto env = env_;
    env["TEST_APP_MODE"] = mode;
    ChildResult result = RunChild(Program().string(), {}, env, "", {}, std::chrono::seconds(60));
    result.out = LfLines(result.out);
    result.err = LfLines(result.err);
    return result;
  }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  // The installed copy ("TestApp", with the system's ending for programs).
  std::filesystem::path Program() const { return dir_ / TEST_APP_NAME; }
  bool Waiting() { return Log().find("Waiting for a termination request") != std::string::npos; }
  std::string Out() { return LfLines(ReadFile(dir_ / "out")); }
  std::string Log() { return ReadFile(dir_ / "log" / "TestApp.log"); }
  const ChildResult& Result() const { return result_; }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
  std::thread runner_;
  std::atomic<pid_t> pid_{0};
  ChildResult result_;
};

}  // namespace Tessel::Testing
