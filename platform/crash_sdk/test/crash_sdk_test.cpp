/*
 * Crashes real processes and checks what the reporter leaves behind. A forked child installs the
 * reporter on a temporary directory and then faults or aborts, while the parent reaps it, compares
 * the signal it died of and reads the files. The directory is all that the two share after the
 * fork, so the log to attach must exist before the child starts and reports are looked for only
 * once it is dead.
 */
#include "tessel/platform/crash_sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

void Fill(char16_t* field, size_t size, const std::string& ascii) {
  size_t n = std::min(ascii.size(), size - 1);
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char16_t>(ascii[i]);
  field[n] = u'\0';
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

const char16_t* Message() { return u"Tester crashed"; }
const char16_t* Hang() {
  for (;;) pause();
}

// The volatile pointer stops the optimizer from seeing the null and dropping the store or turning
// it into a trap with another signal. The attribute keeps UBSan from stepping in before the fault.
__attribute__((no_sanitize("undefined"), noinline)) void WriteThroughNull() {
  volatile int* volatile address = nullptr;
  *address = 42;
}

enum class How { MainThread, OtherThread, Abort };

class CrashSdkTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "app.log") << "line one\nline two\n"; }

  // Crashes a child process and returns the signal it died of.
  int CrashChild(How how, CrashCallback callback, bool attach = true) {
    // InitSDK succeeds once per process, so each crash needs a fresh child whose parent has never
    // installed the reporter.
    pid_t pid = fork();
    if (pid == 0) {
      CrashInfo info{};
      Fill(info.appId, 64, "abc");
      Fill(info.version, 64, "1.2.3.4");
      Fill(info.deviceId, 64, "0123456789abcdef0123456789abcdef");
      if (attach) Fill(info.appendFile, 260, (dir_ / "app.log").string());
      // Codes 3 (reporter refused to start) and 4 (no crash came) are normal exits, so the
      // parent's WIFSIGNALED check fails and prints which it was.
      if (!InitSDK(Wide(dir_.string()).c_str(), info, callback)) _exit(3);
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
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  std::vector<fs::path> Reports() {
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // The copied attachment ends in "-app.log", so it is not counted as a report.
      if (e.path().extension() == ".txt") reports.push_back(e.path());
    }
    return reports;
  }

  Tessel::Testing::TempDir temp_;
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
  // The stem drops ".txt": crash-1700000000-42.txt goes with crash-1700000000-42-app.log.
  std::string attachment = reports[0].stem().string() + "-app.log";
  EXPECT_THAT(report, HasSubstr("attachment: " + attachment));
  EXPECT_EQ(Tessel::Testing::ReadFile(dir_ / attachment), "line one\nline two\n");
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
  // The report's fields are written before the callback runs. After 3 s SIGALRM fires, and its
  // handler raises the stored signal, hence SIGSEGV here and no message line.
  EXPECT_EQ(CrashChild(How::MainThread, Hang), SIGSEGV);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Tessel::Testing::ReadFile(reports[0]);
  EXPECT_THAT(report, HasSubstr("app id: abc"));
  EXPECT_THAT(report, Not(HasSubstr("message:")));
}

// Needs no child: InitSDK fails before it sets its state or any handler, so later forks can still
// install it.
TEST_F(CrashSdkTest, MissingDirectoryLeavesReportingOff) {
  CrashInfo info{};
  EXPECT_FALSE(InitSDK(Wide((dir_ / "missing").string()).c_str(), info, Message));
}

}  // namespace
