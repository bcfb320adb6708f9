// The test program with crash reports on, and how its crash test ends it
// on this system.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

#include "application_process.h"
#include "tessel/testing/child_process.h"

namespace Tessel {

// Whether the program ended the way the crash test ends it (SIGSEGV; an
// access violation on Windows).
bool EndedByTheCrashTest(const Testing::ChildResult& result);
// The report's line that names what ended the program.
extern const char* const kCrashTestReportLine;

class CrashSystemProcessTest : public ApplicationProcessTest {
 protected:
  std::vector<std::filesystem::path> Reports(const std::filesystem::path& dir) const {
    std::vector<std::filesystem::path> reports;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".txt") reports.push_back(e.path());
    }
    return reports;
  }
};

}  // namespace Tessel
