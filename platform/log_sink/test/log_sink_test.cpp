/*
 * Drives the log sink from outside: InitLogger directs lines to a file named after the
 * application, a google::LogMessage temporary or MlogHappened writes one, and ReleaseLogger closes
 * the file. The results are read back through the fixture's Lines or from captured stderr, where
 * lines go while no logger is set up. Several tests read the file with the logger still open, so a
 * line has to be on disk when its statement ends. The logger is process-wide state, and the
 * fixture's TearDown releases it so that the next test starts without one.
 */
#include "tessel/platform/log_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_sink_fixture.h"

using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Holds QualifiedFunctionName to being usable in a constant expression; if it stops being
// constexpr, this breaks the build rather than a test run.
static_assert(tessel_log_sink::QualifiedFunctionName("void Tessel::A::B(int) const") ==
              "Tessel::A::B");

// The rows rule out simple cuts. In the std::map row the return type has a space of its own, so
// cutting at the first space would leave part of the template arguments in the name. In the
// operator() row, cutting at the first parenthesis would lose the "()" that belongs to the name. A
// lambda is reported under the function that encloses it.
TEST(QualifiedFunctionName, ExtractsNameFromSignatures) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"Tessel::Application::Init", "Tessel::Application::Init"},
      {"SSDUpdate::Main", "SSDUpdate::Main"},
      {"void Tessel::Application::Init()", "Tessel::Application::Init"},
      {"int SSDUpdate::Main(const std::vector<std::__cxx11::basic_string<char> >&)",
       "SSDUpdate::Main"},
      {"std::map<int, std::string> Tessel::F(int) const", "Tessel::F"},
      {"const char* Tessel::X<T>::Name() [with T = int]", "Tessel::X<T>::Name"},
      {"Tessel::Timer::Timer()", "Tessel::Timer::Timer"},
      {"Tessel::Pool::Run()::<lambda()>", "Tessel::Pool::Run"},
      {"bool Tessel::Key::operator()(int)", "Tessel::Key::operator()"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tessel_log_sink::QualifiedFunctionName(c.signature), c.name) << c.signature;
  }
}

TEST_F(LogSinkTest, StatementsBeforeInitGoToStderr) {
  testing::internal::CaptureStderr();
  // The temporary dies at the end of this full expression, so the line is out before the captured
  // text is fetched. Severity 2 comes out as "warning", and the path is cut to its last component.
  google::LogMessage("a/b/source.cpp", 12, "void Tessel::Demo::Run(int)", 2).stream()
      << "hello " << 42 << ' ' << std::boolalpha << true;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[warning]"));
  EXPECT_THAT(err, HasSubstr("[source.cpp:12] [Tessel::Demo::Run] hello 42 true"));
}

TEST_F(LogSinkTest, FileIsNamedAfterTheApplicationAndCarriesEveryField) {
  // The test does not create "logs" itself; InitLogger has to, and returns 0 on success.
  ASSERT_EQ(InitLogger("App", (dir_ / "logs").string(), 1024, 10), 0);
  google::LogMessage("src/x.cpp", 7, "Tessel::X::Y", 1).stream() << "info line";
  google::LogMessage("src/x.cpp", 8, "Tessel::X::Y", 2).stream() << "warn line";
  google::LogMessage("src/x.cpp", 9, "Tessel::X::Y", 3).stream() << "error line";
  MlogHappened("lib/update.cpp", 99, "Update::Check", 2, "from the library");
  // The statement macro passes a slice of the compiler's signature.
  std::string_view signature = "void Tessel::X::Z(int) const";
  // Skips the 5 characters of "void " and takes the 12 of "Tessel::X::Z". The view is not
  // terminated there, so code treating it as a C string would run on into "(int) const" and miss
  // the closing bracket expected after the name.
  google::LogMessage("src/x.cpp", 10, signature.substr(5, 12), 1).stream() << "sliced name";

  auto lines = Lines(dir_ / "logs" / "App.log");
  ASSERT_EQ(lines.size(), 5u);
  // regex_match has to cover the whole line, so stray text before the date fails as well as a
  // missing or empty field.
  std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(info|warning|error)\] \[\d+\] \[[^\]]+:\d+\] \[[^\]]+\] .*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_THAT(lines[0], HasSubstr("[info]"));
  EXPECT_THAT(lines[1], HasSubstr("[warning]"));
  EXPECT_THAT(lines[2], HasSubstr("[error] "));
  EXPECT_THAT(lines[2], HasSubstr("[x.cpp:9] [Tessel::X::Y] error line"));
  EXPECT_THAT(lines[3], HasSubstr("[update.cpp:99] [Update::Check] from the library"));
  EXPECT_THAT(lines[4], HasSubstr("[x.cpp:10] [Tessel::X::Z] sliced name"));
}

// Names the ANSI code page cannot spell, in the directory and in the file:
// written there, and rotated there.
TEST_F(LogSinkTest, WritesAndRotatesWhereTheCodePageCannotSpellThePath) {
  struct Case {
    const char* directory;
    const char* name;
  };
  // The cases put the unspellable name in the directory, then in the file, then in both, since
  // each part could be converted separately. Names are passed as UTF-8.
  for (const Case& c : {Case{"日志", "App"}, Case{"logs", "更新"}, Case{"Журнал", "Ünï"}}) {
    SCOPED_TRACE(c.directory);
    const fs::path directory = dir_ / fs::u8path(c.directory);
    ASSERT_EQ(InitLogger(c.name, directory.u8string(), 1, 2), 0);
    // With 600 bytes of padding, two lines need more than 1200 bytes and cannot share a file of 1
    // KiB. The second statement therefore rotates, leaving one line in ".log" and one in ".1.log".
    const std::string text = std::string("where ") + c.directory + " " + std::string(600, 'x');
    for (int i = 0; i < 2; ++i) google::LogMessage("x.cpp", i, "X", 1).stream() << text;
    ReleaseLogger();
    for (const char* ending : {".log", ".1.log"}) {
      auto lines = Lines(directory / fs::u8path(c.name + std::string(ending)));
      ASSERT_EQ(lines.size(), 1u) << ending;
      EXPECT_THAT(lines[0], HasSubstr(text));
    }
  }
}

TEST_F(LogSinkTest, StreamStateDoesNotLeakIntoTheNextStatement) {
  ASSERT_EQ(InitLogger("App", dir_.string(), 1024, 10), 0);
  // Sets two sticky flags, so 255 prints as "ff". If they outlived the statement, the next one
  // would end in "true ff" instead of "1 255".
  google::LogMessage("f.cpp", 1, "F", 1).stream()
      << std::boolalpha << std::hex << true << ' ' << 255;
  google::LogMessage("f.cpp", 2, "F", 1).stream() << true << ' ' << 255;
  auto lines = Lines(dir_ / "App.log");
  ASSERT_EQ(lines.size(), 2u);
  // The size check comes first because size() is unsigned: on a shorter line the subtraction would
  // wrap and substr would throw.
  EXPECT_TRUE(lines[0].size() > 7 && lines[0].substr(lines[0].size() - 7) == "true ff");
  EXPECT_TRUE(lines[1].size() > 5 && lines[1].substr(lines[1].size() - 5) == "1 255");
}

std::string LogsWhileBeingLogged() {
  google::LogMessage("inner.cpp", 1, "Inner", 1).stream() << "inner";
  return "value";
}

TEST_F(LogSinkTest, StatementArgumentMayLogItself) {
  ASSERT_EQ(InitLogger("App", dir_.string(), 1024, 10), 0);
  // The left operand of << is evaluated first, so "outer " is already in the outer stream when the
  // inner statement runs. A buffer shared by both would mix the texts. The inner statement ends
  // first and so becomes the first line.
  google::LogMessage("outer.cpp", 1, "Outer", 1).stream() << "outer " << LogsWhileBeingLogged();
  auto lines = Lines(dir_ / "App.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[Inner] inner"));
  EXPECT_THAT(lines[1], HasSubstr("[Outer] outer value"));
}

TEST_F(LogSinkTest, RotatesByKilobytesKeepingCountFiles) {
  ASSERT_EQ(InitLogger("Rot", dir_.string(), 1, 2), 0);
  std::string payload(200, 'x');
  // Sixty lines of over 200 bytes make more than 12000 bytes, far beyond three files of 1 KiB, so
  // old files must be dropped. The count of 2 covers the rotated files and not the current one:
  // "Rot.log", ".1" and ".2" exist, ".3" does not.
  for (int i = 0; i < 60; ++i) google::LogMessage("r.cpp", i, "R", 1).stream() << payload;
  ReleaseLogger();
  EXPECT_TRUE(fs::exists(dir_ / "Rot.log"));
  EXPECT_TRUE(fs::exists(dir_ / "Rot.1.log"));
  EXPECT_TRUE(fs::exists(dir_ / "Rot.2.log"));
  EXPECT_FALSE(fs::exists(dir_ / "Rot.3.log"));
  EXPECT_LE(fs::file_size(dir_ / "Rot.1.log"), 1024u);
}

// maxSize counts KiB: a file rotates only when a line would take it past
// maxSize * 1024 bytes.
TEST_F(LogSinkTest, RotatesAtMaxSizeKibibytesExactly) {
  auto line = [](const std::string& text) {
    google::LogMessage("r.cpp", 1, "R", 1).stream() << text;
  };
  ASSERT_EQ(InitLogger("Probe", dir_.string(), 1024, 2), 0);
  // An empty text measures what the sink adds to a line, prefix and line end together. File, line
  // number, function and thread stay the same below, so the overhead does too.
  line("");
  ReleaseLogger();
  const size_t overhead = fs::file_size(dir_ / "Probe.log");
  // Ten lines of 102 bytes fit into 1024 bytes, but not into 1000.
  constexpr size_t kLine = 102;
  // Guards the unsigned subtraction below, which would wrap to a huge payload length.
  ASSERT_LT(overhead, kLine);
  const std::string payload(kLine - overhead, 'x');

  ASSERT_EQ(InitLogger("Exact", dir_.string(), 1, 2), 0);
  for (int i = 0; i < 10; ++i) line(payload);
  EXPECT_EQ(fs::file_size(dir_ / "Exact.log"), 10 * kLine);
  EXPECT_FALSE(fs::exists(dir_ / "Exact.1.log"));
  // Ten lines fill 1020 bytes; an eleventh would make 1122, past 1024. The full file moves to
  // "Exact.1.log" and this line starts a new one of 102 bytes.
  line(payload);
  ReleaseLogger();
  EXPECT_EQ(fs::file_size(dir_ / "Exact.log"), kLine);
  ASSERT_TRUE(fs::exists(dir_ / "Exact.1.log"));
  EXPECT_EQ(fs::file_size(dir_ / "Exact.1.log"), 10 * kLine);
}

TEST_F(LogSinkTest, ConcurrentStatementsStayWholeLines) {
  // 64 * 1024 KiB is 64 MiB, far more than 8000 short lines need, so nothing rotates and one file
  // holds them all.
  ASSERT_EQ(InitLogger("Conc", dir_.string(), 64 * 1024, 2), 0);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        google::LogMessage("c.cpp", i + 1, "Conc::Run", 1).stream()
            << "thread " << t << " statement " << i << " end";
      }
    });
  }
  for (auto& th : threads) th.join();
  ReleaseLogger();

  std::regex shape(R"(.*\[Conc::Run\] thread (\d) statement (\d+) end)");
  // Pairs of thread and statement number. A lost line leaves the set short of 4 * 2000 = 8000,
  // while a torn or interleaved one already fails the match.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : Lines(dir_ / "Conc.log")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LogSinkTest, ReleaseReturnsToStderr) {
  ASSERT_EQ(InitLogger("Rel", dir_.string(), 1024, 10), 0);
  google::LogMessage("a.cpp", 1, "A", 1).stream() << "to file";
  ReleaseLogger();
  testing::internal::CaptureStderr();
  google::LogMessage("a.cpp", 2, "A", 1).stream() << "to stderr";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("to stderr"));
  auto lines = Lines(dir_ / "Rel.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("to file"));
}

TEST_F(LogSinkTest, UncreatableDirectoryKeepsLoggingToStderr) {
  // A regular file stands where a parent directory is needed, so "sub" cannot be created below it.
  // Capturing starts before InitLogger because its own error message goes to stderr too.
  std::ofstream(dir_ / "plainfile") << "x";
  testing::internal::CaptureStderr();
  EXPECT_NE(InitLogger("App", (dir_ / "plainfile" / "sub").string(), 1024, 10), 0);
  google::LogMessage("a.cpp", 3, "A", 1).stream() << "still visible";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("cannot open log file"));
  EXPECT_THAT(err, HasSubstr("still visible"));
}

}  // namespace
