// A copy of the test program installed into a temporary directory of its
// own, run to its end in a child process, for tests of the application
// lifecycle.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {

class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = install_ / TEST_APP_NAME;
    std::filesystem::copy_file(TEST_APP_PATH, program_);
    env_ = {{"appdata", std::nullopt},       {"APPDATA", std::nullopt},
            {"programdata", std::nullopt},   {"PROGRAMDATA", std::nullopt},
            {"TEST_APP_MODE", std::nullopt}, {"TEST_APP_PRINT", std::nullopt}};
  }

  Testing::ChildResult Run(const std::vector<std::string>& args = {},
                           std::function<void(pid_t)> whileRunning = {}) {
    Testing::ChildResult r =
        Testing::RunChild(program_.u8string(), args, env_, "", std::move(whileRunning));
    r.out = Testing::LfLines(r.out);
    r.err = Testing::LfLines(r.err);
    return r;
  }

  void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    Testing::WriteFile(file, text);
  }

  // The program's name as it names itself in messages ("TestApp", with the
  // system's ending for programs).
  static std::string Name() { return TEST_APP_NAME; }

  std::string Log() const { return Testing::ReadFile(install_ / "log" / "TestApp.log"); }

  // The messages of the log lines, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::istringstream in(Testing::LfLines(Log()));
    for (std::string line; std::getline(in, line);) {
      // "[time] [level] [thread] [file:line] [function] message"
      size_t pos = 0;
      for (int i = 0; i < 5 && pos != std::string::npos; ++i) pos = line.find("] ", pos + 1);
      messages.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    return messages;
  }

  Testing::TempDir install_;
  std::filesystem::path program_;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace Tessel
