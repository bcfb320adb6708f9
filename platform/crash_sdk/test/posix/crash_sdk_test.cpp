/*
 * Each test forks a child that installs the crash reporter and then dies on purpose, so the parent
 * can check both the signal it died of and the files left behind. CrashChild fills the CrashInfo,
 * calls InitSDK, triggers the crash and turns the wait status into a signal number; Reports then
 * finds the .txt files written. The fixture's temporary directory links the two sides: the child
 * reports into it and the parent reads it after waitpid. Only the missing directory test calls
 * InitSDK in the test process itself.
 */
#include "tessel/platform/crash_sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// Cuts the text to size - 1 characters and ends it with a null, so `size` must be at least 1: zero
// would wrap around.
void Fill(char16_t* field, size_t size, const std::string& ascii) {
  size_t n = std::min(ascii.size(), size - 1);
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char16_t>(ascii[i]);
  field[n] = u'\0';
}

// ASCII as it is; other bytes as U+DC80..U+DCFF, the way paths that are not
// UTF-8 are handed over.
std::u16string Wide(const std::string& bytes) {
  std::u16string wide;
  // The unsigned char matters: byte 0xE9 has to become 0xDC00 + 0xE9 = U+DCE9, and a signed char
  // would be negative here and pass for ASCII.
  for (unsigned char c : bytes) wide += static_cast<char16_t>(c < 0x80 ? c : 0xDC00 + c);
  return wide;
}

const char16_t* Message() { return u"Tester crashed"; }
const char16_t* Hang() {
  // pause() returns once a signal handler has run, hence the loop.
  for (;;) pause();
}

// The sanitizer is kept out so that the store raises a real SIGSEGV and not a sanitizer report.
__attribute__((no_sanitize("undefined"), noinline)) void WriteThroughNull() {
  // The pointer itself is volatile too, so the compiler can't assume it is null and drop or
  // replace the store.
  volatile int* volatile address = nullptr;
  *address = 42;
}

enum class How { MainThread, OtherThread, Abort };

class CrashSdkTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "app.log") << "line one\nline two\n"; }

  // Crashes a child process and returns the signal it died of.
  // Reports go to `reports` (default: the test's directory).
  int CrashChild(How how, CrashCallback callback, bool attach = true, fs::path reports = {}) {
    if (reports.empty()) reports = dir_;
    pid_t pid = fork();
    if (pid == 0) {
      CrashInfo info{};
      Fill(info.appId, 64, "abc");
      Fill(info.version, 64, "1.2.3.4");
      Fill(info.deviceId, 64, "0123456789abcdef0123456789abcdef");
      if (attach) {
        const std::u16string log = Wide((reports / "app.log").string());
        // Copies no terminator; the zeros from `info{}` after the path end it.
        std::copy(log.begin(), log.end(), info.appendFile);
      }
      // The child leaves by _exit, so it never runs the parent's remaining tests or exit handlers.
      // Status 3 means InitSDK failed, 4 that the crash was survived; the parent prints either.
      if (!InitSDK(Wide(reports.string()).c_str(), info, callback)) _exit(3);
      if (how == How::Abort) std::abort();
      if (how == How::OtherThread) {
        std::thread([] { WriteThroughNull(); }).join();
      } else {
        WriteThroughNull();
      }
      _exit(4);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // 0 is no signal, so a child that exited normally also fails the caller's comparison.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  std::vector<fs::path> Reports(const fs::path& dir = {}) {
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(dir.empty() ? dir_ : dir)) {
      // Attachments keep their .log ending and are not counted as reports.
      if (e.path().extension() == ".txt") reports.push_back(e.path());
    }
    return reports;
  }

  Tessel::Testing::TempDir temp_;
  // Bound to temp_, so it must stay declared after it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(CrashSdkTest, SegfaultWritesOneReportWithTheAttachment) {
  EXPECT_EQ(CrashChild(How::MainThread, Message), SIGSEGV);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Tessel::Testing::ReadFile(reports[0]);
  for (const char* expected :
       {"signal: 11 (SIGSEGV)", "address: 0x0", "app id: abc", "version: 1.2.3.4",
        "device id: 0123456789abcdef0123456789abcdef", "backtrace:", "message: Tester crashed"}) {
    EXPECT_THAT(report, HasSubstr(expected));
  }
  std::string attachment = reports[0].stem().string() + "-app.log";
  EXPECT_THAT(report, HasSubstr("attachment: " + attachment));
  EXPECT_EQ(Tessel::Testing::ReadFile(dir_ / attachment), "line one\nline two\n");
}

// Linux paths are bytes: a directory named in Latin-1 still takes the report
// and the attachment.
TEST_F(CrashSdkTest, PathsThatAreNotUtf8KeepTheirBytes) {
  const fs::path latin1 = dir_ / "caf\xE9";
  fs::create_directory(latin1);
  std::ofstream(latin1 / "app.log") << "line one\n";
  EXPECT_EQ(CrashChild(How::MainThread, Message, true, latin1), SIGSEGV);
  auto reports = Reports(latin1);
  ASSERT_EQ(reports.size(), 1u);
  std::string attachment = reports[0].stem().string() + "-app.log";
  EXPECT_THAT(Tessel::Testing::ReadFile(reports[0]), HasSubstr("attachment: " + attachment));
  EXPECT_EQ(Tessel::Testing::ReadFile(latin1 / attachment), "line one\n");
}

TEST_F(CrashSdkTest, CrashOnAnotherThreadIsReported) {
  EXPECT_EQ(CrashChild(How::OtherThread, Message, false), SIGSEGV);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Tessel::Testing::ReadFile(reports[0]);
  EXPECT_THAT(report, HasSubstr("signal: 11 (SIGSEGV)"));
  EXPECT_THAT(report, HasSubstr("attachment: none"));
}

TEST_F(CrashSdkTest, AbortIsReported) {
  EXPECT_EQ(CrashChild(How::Abort, Message), SIGABRT);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Tessel::Testing::ReadFile(reports[0]), HasSubstr("signal: 6 (SIGABRT)"));
}

// A callback that never returns loses neither the report nor the death.
TEST_F(CrashSdkTest, HangingCallbackIsCutShortByTheWatchdog) {
  EXPECT_EQ(CrashChild(How::MainThread, Hang), SIGSEGV);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Tessel::Testing::ReadFile(reports[0]);
  EXPECT_THAT(report, HasSubstr("app id: abc"));
  EXPECT_THAT(report, Not(HasSubstr("message:")));
}

// Writing the report may hang too (here on an attachment that is a FIFO no
// one writes to): the watchdog is armed before any of it.
TEST_F(CrashSdkTest, AReportThatHangsIsCutShortByTheWatchdog) {
  // A directory of its own: SetUp has already put a regular app.log in dir_, where mkfifo would
  // fail.
  Tessel::Testing::TempDir reports;
  ASSERT_EQ(mkfifo((reports / "app.log").c_str(), 0600), 0);
  EXPECT_EQ(CrashChild(How::MainThread, Message, true, reports.path()), SIGSEGV);
}

TEST_F(CrashSdkTest, MissingDirectoryLeavesReportingOff) {
  CrashInfo info{};
  EXPECT_FALSE(InitSDK(Wide((dir_ / "missing").string()).c_str(), info, Message));
}

}  // namespace
