// The application lifecycle, driven through a real program in a child
// process installed into a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "application_process.h"
#include "tessel/sys/trust.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Value;

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using Testing::ChildResult;

// Counts overlapping matches too, because the search resumes one character after each hit: "aa" is
// found twice in "aaa". An empty part still ends the loop, matching once at each position and once
// at the end, so "ab" gives 3.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ApplicationProcessTest, PlainRunLogsTheLifecycleAndEndsWithZero) {
  // The program prints each key of this comma-separated list to stdout as key=value, or
  // key=<absent> when nothing has set it. The checks below read the child's configuration that
  // way.
  env_["TEST_APP_PRINT"] = "application.argc,application.version,application.dir,log.path";
  ChildResult r = Run();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;  // Main's 5 does not become the status
  EXPECT_THAT(r.out, HasSubstr("args:\n"));
  // Run() passes no arguments here, and the count is then missing altogether, not 0.
  EXPECT_THAT(r.out, HasSubstr("application.argc=<absent>"));
  EXPECT_THAT(r.out, HasSubstr("application.version=2.3.4.5"));
  EXPECT_THAT(r.out, HasSubstr("application.dir=" + install_.path().string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("log.path=" + install_.path().string() + "/log\n"));

  // Every subsystem in creation order, started and then stopped.
  const std::vector<std::string> order = {
      "CrashSystem",          "SingletonSystem",  "LoggerSystem",     "UpdateSystem",
      "ThreadPoolSystem",     "TimerSystem",      "MessageBusSystem", "MarlinSystem",
      "CrowHttpServerSystem", "HttpServerSystem", "TcpClientSystem",  "RpcClientSystem",
      "RpcServerSystem"};
  std::vector<std::string> expected = {"hook BeforeStart"};
  // The same list builds both halves of the expectation, so subsystems must stop in the order they
  // started, not in reverse. A new subsystem needs its name in the list at its place in the
  // creation order.
  for (const auto& name : order) expected.push_back(name + " Start");
  expected.insert(expected.end(), {"hook AfterStart", "SubSystem Start Complete",
                                   "Exit Service TestApp", "hook BeforeStop"});
  for (const auto& name : order) expected.push_back(name + " Stop");
  expected.insert(expected.end(), {"hook AfterStop", "SubSystem Stop Complete"});
  std::vector<std::string> messages = Messages();
  // Guards the indexing and the begin() + 2 below, which would run past the end of a shorter log.
  // The whole log is shown on failure, since a missing file and a short one look alike from here.
  ASSERT_GE(messages.size(), 3u) << Log();
  EXPECT_THAT(messages[0], HasSubstr("log Initialize:" + install_.path().string() + "/log"));
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // line holds values that change from run to run, of which just the labels are checked.
  EXPECT_EQ(messages[1].rfind("Launcher Service TestApp(2.3.4.5) On ", 0), 0u) << messages[1];
  EXPECT_THAT(messages[1], HasSubstr(" PID:"));
  EXPECT_THAT(messages[1], HasSubstr(" By User:"));
  // Compares the whole remainder, so an extra, missing or reordered message fails the test. A new
  // log line anywhere in a plain run has to be added to the expected list.
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.end()), expected) << Log();
  // Messages() cuts off the bracketed fields, so the function name is checked against the raw log.
  EXPECT_THAT(Log(), HasSubstr("[Tessel::Application::Init] SubSystem Start Complete"));
  // The hooks around loading ran before file logging began.
  EXPECT_THAT(r.err, HasSubstr("hook BeforeLoad"));
  EXPECT_THAT(r.err, HasSubstr("hook AfterLoad"));
}

TEST_F(ApplicationProcessTest, ArgumentsAreStoredAndOptionsTaken) {
  env_["TEST_APP_PRINT"] =
      "application.argc,application.argv[0],application.argv[4],test.flag,test.name";
  // Mixes plain arguments with a bare option and one that carries a value. The main function sees
  // just a, b and c, while application.argc and argv keep the options as well: /flag is 1, /name:x
  // y is 3, and so c is 4, with a count of 5.
  ChildResult r = Run({"a", "/flag", "b", "/name:x y", "c"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("args: [a] [b] [c]\n"));
  EXPECT_THAT(r.out, HasSubstr("application.argc=5\n"));
  EXPECT_THAT(r.out, HasSubstr("application.argv[0]=a\n"));
  EXPECT_THAT(r.out, HasSubstr("application.argv[4]=c\n"));
  EXPECT_THAT(r.out, HasSubstr("test.flag=yes\n"));
  EXPECT_THAT(r.out, HasSubstr("test.name=x y\n"));
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" Launcher Arguments [0]:[a]"));
  EXPECT_THAT(log, HasSubstr(" Launcher Arguments [3]:[/name:x y]"));
}

TEST_F(ApplicationProcessTest, OptionErrorEndsWithUsageStatus) {
  ChildResult r = Run({"/bogus"});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_THAT(r.err, HasSubstr("Process Option Exception:"));
  EXPECT_THAT(r.err, HasSubstr("Unknown option specified: bogus"));
  EXPECT_THAT(r.err, HasSubstr(Name() + ": command-line error: "));
  // The "args:" line is printed by the program's main function, so its absence shows that the bad
  // option ended the run before that point.
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));
}

TEST_F(ApplicationProcessTest, MainThrowingStillStopsEverything) {
  env_["TEST_APP_MODE"] = "throw";
  ChildResult r = Run();
  // An exception of this kind is logged and the status stays 0; compare the "std" mode in the next
  // test, which ends with 70. A caller that looks at the status alone cannot tell this run from a
  // good one.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string log = Log();
  // The message is matched in two pieces, up to the source file's name and from the error text on.
  // What stands between them is not compared, so edits that move the throw within test_app.cpp do
  // not break the test.
  EXPECT_THAT(
      log, HasSubstr("Application Run Exception : ERROR:application/test/test_app/test_app.cpp:"));
  EXPECT_THAT(log, HasSubstr(":Not found: no such thing"));
  EXPECT_THAT(log, HasSubstr("MarlinSystem Stop"));
  EXPECT_THAT(log, HasSubstr("SubSystem Stop Complete"));
}

TEST_F(ApplicationProcessTest, OtherExceptionsEndWithSoftwareStatus) {
  env_["TEST_APP_MODE"] = "std";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 70);
  EXPECT_THAT(r.err, HasSubstr(Name() + ": error: plain failure"));
}

TEST_F(ApplicationProcessTest, AFailedStartStopsWhatHadStartedAndEndsWithSoftwareStatus) {
  // A web-framework server starts (a thread of its own), then the framework
  // server's port is found busy.
  httplib::Server busy;
  // The test process holds a port the system picked, so the child's attempt to listen on the same
  // one must fail. A result that is not positive means no port was bound, and the test would prove
  // nothing.
  const int port = busy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  Write(install_ / "TestApp.ini",
        "[crow_httpserver.c]\nport=0\n[httpserver.h]\nport=" + std::to_string(port) + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 70) << r.err;
  EXPECT_THAT(r.err, HasSubstr(Name() + ": error: HttpServer cannot listen on 127.0.0.1:"));
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));  // Main never ran
  const auto messages = Messages();
  // Gives the position of an exactly equal message, or messages.size() when there is none.
  // Equality matters: "HttpServerSystem Stop" is also the tail of "CrowHttpServerSystem Stop", and
  // a substring search would take one for the other.
  auto indexOf = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
  };
  // This check alone would pass with the second message missing, as a missing message counts as
  // the highest index. The next check rules that out, and the two together prove that both lines
  // are there and in this order.
  EXPECT_LT(indexOf("CrowHttpServerSystem Stop"), indexOf("HttpServerSystem Stop")) << Log();
  EXPECT_LT(indexOf("HttpServerSystem Stop"), static_cast<long>(messages.size())) << Log();
}

TEST_F(ApplicationProcessTest, UnparsableConfigurationEndsWithConfigStatus) {
  Write(install_ / "TestApp.json", "{ not json");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_THAT(r.err, HasSubstr(Name() + ": configuration error: "));
  EXPECT_THAT(r.err, HasSubstr("json can't parse"));
  // A file that cannot be parsed is fatal and not skipped: the program ends before its main
  // function prints anything.
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));
}

TEST_F(ApplicationProcessTest, RunAsServiceChangesTheBannerWord) {
  Write(install_ / "TestApp.ini", "[application]\nrunAsService=true\n");
  EXPECT_EQ(Run().exitCode, 0);
  EXPECT_THAT(Log(), HasSubstr("] Launcher Application TestApp("));
  EXPECT_THAT(Log(), HasSubstr("] Exit Application TestApp"));
}

// Each request the program takes for "end now", as a terminal or the system
// sends it (on Windows: Ctrl-C, Ctrl-Break, the console closed).
TEST_F(ApplicationProcessTest, TerminationRequestsEndTheWait) {
  env_["TEST_APP_MODE"] = "wait";
  for (Testing::Termination how : {Testing::Termination::kInterrupt, Testing::Termination::kBreak,
                                   Testing::Termination::kTerminate}) {
    SCOPED_TRACE(static_cast<int>(how));
    // The log of the previous round already holds the waiting line. Left in place, it would
    // satisfy the poll below at once, and the request could reach the new child before it waits.
    // In the first round there is no file, which remove() accepts.
    fs::remove(install_ / "log" / "TestApp.log");
    ChildResult r = Run({}, [this, how](pid_t pid) {
      // A failed ASSERT returns from this lambda alone, not from the test: no request is sent, and
      // the checks after Run() still execute. The lambda must return void for ASSERT to compile.
      ASSERT_TRUE(Testing::Eventually(
          [this] { return Value(Log(), HasSubstr("Waiting for a termination request")); }));
      EXPECT_TRUE(Testing::RequestTermination(pid, how));
    });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("terminated"));
    EXPECT_THAT(Log(), HasSubstr("SubSystem Stop Complete"));
  }
}

TEST_F(ApplicationProcessTest, ComponentsAreReachable) {
  env_["TEST_APP_MODE"] = "components";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The components are tried inside the child, in the test program's own code; this process sees
  // just the verdict.
  EXPECT_THAT(r.out, HasSubstr("components ok"));
}

// Installation-directory files under data-directory ones; JSON over ini.
TEST_F(ApplicationProcessTest, ConfigurationFilesLayerByDirectoryAndFormat) {
  Testing::TempDir appdata;
  // SetUp() lists both spellings of the variable without a value. Giving this one a value moves
  // the data path away from the installation directory.
  env_["appdata"] = appdata.path().string();
  // The data path joins its parts with "/" on every system.
  const std::string data = appdata.path().string() + "/corvid/TestApp";
  // Each key is overridden one layer further than the one before: ini is set here alone, json also
  // in the installation's JSON file, data in all three files. The value printed for a key
  // therefore names the layer that won.
  Write(install_ / "TestApp.ini", "[k]\nini=install-ini\njson=install-ini\ndata=install-ini\n");
  Write(install_ / "TestApp.json", R"({"k": {"json": "install-json", "data": "install-json"}})");
  // An ini file in the data directory beats a JSON file in the installation directory, so the
  // directory is decided first and the format counts only within one directory.
  Write(fs::path(data) / "TestApp.ini", "[k]\ndata=data-ini\n");
  env_["TEST_APP_PRINT"] = "k.ini,k.json,k.data,application.datapath,log.path";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.ini=install-ini\n"));
  EXPECT_THAT(r.out, HasSubstr("k.json=install-json\n"));
  EXPECT_THAT(r.out, HasSubstr("k.data=data-ini\n"));
  EXPECT_THAT(r.out, HasSubstr("application.datapath=" + data + "\n"));
  EXPECT_TRUE(fs::exists(fs::path(data) / "log" / "TestApp.log"));
}

// An installation and a data directory whose names the ANSI code page
// cannot spell: both configuration files are found, the directories are
// told as UTF-8, and the log opens in the data directory.
TEST_F(ApplicationProcessTest, DirectoriesNamedOutsideTheCodePageWork) {
  const fs::path install = install_.path() / fs::u8path("安装 Ünï");
  fs::create_directories(install);
  // Run() starts whatever program_ names, so this switches it from the copy SetUp() made to the
  // one in the new directory. That directory has to exist before copy_file.
  program_ = install / TEST_APP_NAME;
  fs::copy_file(TEST_APP_PATH, program_);
  Testing::TempDir appdata;
  const fs::path root = appdata.path() / fs::u8path("数据");
  env_["appdata"] = root.u8string();
  const fs::path data = root / "corvid" / "TestApp";
  Write(install / "TestApp.ini", "[k]\nini=install-ini\n");
  Write(data / "TestApp.json", R"({"k": {"json": "data-json"}})");
  env_["TEST_APP_PRINT"] = "k.ini,k.json,application.dir,application.datapath";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.ini=install-ini\n"));
  EXPECT_THAT(r.out, HasSubstr("k.json=data-json\n"));
  EXPECT_THAT(r.out, HasSubstr("application.dir=" + install.u8string() + "\n"));
  // Built from the root with literal slashes, not from data, whose separators would be the
  // system's own and differ from the program's spelling on Windows.
  EXPECT_THAT(r.out, HasSubstr("application.datapath=" + root.u8string() + "/corvid/TestApp\n"));
  EXPECT_THAT(Testing::ReadFile(data / "log" / "TestApp.log"),
              HasSubstr("SubSystem Start Complete"));
}

TEST_F(ApplicationProcessTest, DataPathSetInAFileMovesTheLogButNotTheCrashPath) {
  Testing::TempDir elsewhere;
  Write(install_ / "TestApp.ini", "[application]\ndatapath=" + elsewhere.path().string() + "\n");
  env_["TEST_APP_PRINT"] = "log.path,crash.appendfile,crash.path";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("log.path=" + elsewhere.path().string() + "/log\n"));
  EXPECT_THAT(r.out,
              HasSubstr("crash.appendfile=" + elsewhere.path().string() + "/log/TestApp.log\n"));
  // With no data directory in the environment, crash.path starts out as the installation directory
  // and keeps that value, while crash.appendfile follows the log to its new place.
  EXPECT_THAT(r.out, HasSubstr("crash.path=" + install_.path().string() + "\n"));
}

// What the application measures of itself no file replaces, in either
// directory; each attempt is logged once, naming the key and the file.
TEST_F(ApplicationProcessTest, NoFileReplacesWhatTheApplicationMeasures) {
  Testing::TempDir appdata;
  env_["appdata"] = appdata.path().string();
  const fs::path data = appdata.path().string() + "/corvid/TestApp";
  const std::string ini = (install_.path() / "TestApp.ini").string();
  const std::string json = (data / "TestApp.json").string();
  Write(ini,
        "[application]\npath=/x/TestApp\ndir=/x\nbasename=X\nname=X\npid=1\nversion=9.9.9.9\n"
        "launchdir=/x\n[k]\nv=install\n");
  // Puts a measured key and an ordinary one in the same section. The printed runAsService=true
  // shows that protection goes key by key and does not drop the whole application section.
  Write(json, R"({"application": {"dir": "/y", "runAsService": "true"}, "k": {"w": "data"}})");
  env_["TEST_APP_PRINT"] =
      "application.path,application.dir,application.basename,application.name,application.pid,"
      "application.version,application.launchdir,application.runAsService,k.v,k.w";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("application.path=" + program_.string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("application.dir=" + install_.path().string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("application.basename=TestApp\n"));
  EXPECT_THAT(r.out, HasSubstr("application.name=TestApp\n"));
  // The real process id is not known here, so the test can only show that the file's value was not
  // taken. The launch directory is treated the same way.
  EXPECT_THAT(r.out, Not(HasSubstr("application.pid=1\n")));
  EXPECT_THAT(r.out, HasSubstr("application.version=2.3.4.5\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("application.launchdir=/x\n")));
  // The rest of both files counts.
  EXPECT_THAT(r.out, HasSubstr("application.runAsService=true\n"));
  EXPECT_THAT(r.out, HasSubstr("k.v=install\n"));
  EXPECT_THAT(r.out, HasSubstr("k.w=data\n"));

  const std::string log = Testing::LfLines(Testing::ReadFile(data / "log" / "TestApp.log"));
  for (const char* key : {"path", "dir", "basename", "name", "pid", "version", "launchdir"}) {
    // The file's path is part of the searched text because both files set application.dir; without
    // it that key would be counted for the JSON file too. The comma after the key and the closing
    // newline pin down the whole sentence.
    EXPECT_EQ(Occurrences(log, "Configuration file " + ini + " sets application." + key +
                                   ", which the application measures itself: ignored\n"),
              1u)
        << key << "\n"
        << log;
  }
  EXPECT_THAT(log, HasSubstr("Configuration file " + json +
                             " sets application.dir, which the application measures itself"));
}

// A copy run by root, SYSTEM or an elevated administrator leaves out a
// configuration file that others may write, or that lies in a directory
// they may write, with a line saying why: the defaults apply, the log's
// place among them.
TEST_F(ApplicationProcessTest, APrivilegedCopyLeavesOutAFileOthersMayWrite) {
  if (!Sys::IsPrivileged()) GTEST_SKIP() << "only a privileged copy checks";
  Testing::TempDir appdata, elsewhere;
  env_["appdata"] = appdata.path().string();
  const fs::path data = appdata.path().string() + "/corvid/TestApp";
  const std::string ini = (install_.path() / "TestApp.ini").string();
  const std::string json = (data / "TestApp.json").string();
  const std::string corvid = data.parent_path().lexically_normal().string();
  Write(ini, "[k]\nv=install\n[log]\npath=" + elsewhere.path().string() +
                 "\n[crash]\npath=" + elsewhere.path().string() + "\n");
  Write(json, R"({"k": {"w": "data"}})");
  env_["TEST_APP_PRINT"] = "k.v,k.w,log.path,crash.path";
  // The first run is the control: with the permissions untouched both files are read, and the log
  // and crash paths follow the ini file. Without it, the absent values below could have some other
  // cause.
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.v=install\n"));
  EXPECT_THAT(r.out, HasSubstr("k.w=data\n"));
  EXPECT_THAT(r.out, HasSubstr("log.path=" + elsewhere.path().string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("crash.path=" + elsewhere.path().string() + "\n"));

  ASSERT_TRUE(Testing::LetEveryoneWrite(ini));
  // Opens the directory two levels above the JSON file, leaving the file and its own directory as
  // they were. One writable directory further up is enough to have the file left out.
  ASSERT_TRUE(Testing::LetEveryoneWrite(data.parent_path()));
  r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.v=<absent>\n"));
  EXPECT_THAT(r.out, HasSubstr("k.w=<absent>\n"));
  const std::string log = data.string() + "/log";
  // The ini file's log and crash paths go with the rest of the file, so both fall back to the data
  // directory. The log that explains the omission must therefore be read there, not in elsewhere.
  EXPECT_THAT(r.out, HasSubstr("log.path=" + log + "\n"));
  EXPECT_THAT(r.out, HasSubstr("crash.path=" + data.string() + "\n"));
  const std::string text = Testing::LfLines(Testing::ReadFile(fs::path(log) / "TestApp.log"));
  EXPECT_THAT(text,
              HasSubstr("Configuration file " + ini + " is left out: " + ini + " is writable by "));
  // The directories count up to the one the data path was made below.
  EXPECT_THAT(text, HasSubstr("Configuration file " + json + " is left out: " + corvid +
                              " is writable by "));
}

}  // namespace
}  // namespace Tessel
