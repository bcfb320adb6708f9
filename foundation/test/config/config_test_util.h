// Helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/config/json_file_configuration.h"
#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {

// Opens a store's protected operations to the tests.
template <typename Base>
class Exposed : public Base {
 public:
  using Base::AddRaw;
  using Base::Base;
  using Base::GetRawList;
  using Base::SetRawList;
  using Base::Snapshot;
};

using Contents = std::map<std::string, std::vector<std::string>, std::less<>>;

using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

using Ini = Exposed<IniFileConfiguration>;
using JsonConfig = Exposed<JsonFileConfiguration>;

// The names in `dir`, sorted.
inline std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Subdirectories are listed by name too, but not entered, and a missing `dir` throws.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no guaranteed order, so without the sort a comparison with a literal
  // list could fail from one run to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own `dir` and
// can reuse file names such as app.ini.
class FileConfigurationTest : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace Tessel
