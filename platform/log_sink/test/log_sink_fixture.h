// A log sink test that releases the logger after itself, with a directory
// for its files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessel/platform/log_sink.h"
#include "tessel/testing/temp_dir.h"

class LogSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseLogger(); }

  std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Tessel::Testing::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
};
