// The application lifecycle, driven through a real program in a child
// process installed into a temporary directory.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessel/foundation/digest.h"
#include "tessel/foundation/system/system_info.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Value;

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using Testing::ChildResult;

class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = install_ / "TestApp";
    fs::copy_file(TEST_APP_PATH, program_);
    env_ = {{"appdata", std::nullopt},       {"APPDATA", std::nullopt},
            {"programdata", std::nullopt},   {"PROGRAMDATA", std::nullopt},
            {"TEST_APP_MODE", std::nullopt}, {"TEST_APP_PRINT", std::nullopt}};
  }

  ChildResult Run(const std::vector<std::string>& args = {},
                  std::function<void(pid_t)> whileRunning = {}) {
    return Testing::RunChild(program_.string(), args, env_, "", std::move(whileRunning));
  }

  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  std::string Log() const { return Testing::ReadFile(install_ / "log" / "TestApp.log"); }

  // The messages of the log lines, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      // "[time] [level] [thread] [file:line] [function] message"
      size_t pos = 0;
      for (int i = 0; i < 5 && pos != std::string::npos; ++i) pos = line.find("] ", pos + 1);
      messages.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    return messages;
  }

  Testing::TempDir install_;
  fs::path program_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(ApplicationProcessTest, PlainRunLogsTheLifecycleAndEndsWithZero) {
  env_["TEST_APP_PRINT"] = "application.argc,application.version,application.dir,log.path";
  ChildResult r = Run();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;  // Main's 5 does not become the status
  EXPECT_THAT(r.out, HasSubstr("args:\n"));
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
  for (const auto& name : order) expected.push_back(name + " Start");
  expected.insert(expected.end(), {"hook AfterStart", "SubSystem Start Complete",
                                   "Exit Service TestApp", "hook BeforeStop"});
  for (const auto& name : order) expected.push_back(name + " Stop");
  expected.insert(expected.end(), {"hook AfterStop", "SubSystem Stop Complete"});
  std::vector<std::string> messages = Messages();
  ASSERT_GE(messages.size(), 3u) << Log();
  EXPECT_THAT(messages[0], HasSubstr("log Initialize:" + install_.path().string() + "/log"));
  EXPECT_EQ(messages[1].rfind("Launcher Service TestApp(2.3.4.5) On ", 0), 0u) << messages[1];
  EXPECT_THAT(messages[1], HasSubstr(" PID:"));
  EXPECT_THAT(messages[1], HasSubstr(" By User:"));
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.end()), expected) << Log();
  EXPECT_THAT(Log(), HasSubstr("[Tessel::Application::Init] SubSystem Start Complete"));
  // The hooks around loading ran before file logging began.
  EXPECT_THAT(r.err, HasSubstr("hook BeforeLoad"));
  EXPECT_THAT(r.err, HasSubstr("hook AfterLoad"));
}

TEST_F(ApplicationProcessTest, ArgumentsAreStoredAndOptionsTaken) {
  env_["TEST_APP_PRINT"] =
      "application.argc,application.argv[0],application.argv[4],test.flag,test.name";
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
  EXPECT_THAT(r.err, HasSubstr("TestApp: command-line error: "));
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));
}

TEST_F(ApplicationProcessTest, MainThrowingStillStopsEverything) {
  env_["TEST_APP_MODE"] = "throw";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string log = Log();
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
  EXPECT_THAT(r.err, HasSubstr("TestApp: error: plain failure"));
}

TEST_F(ApplicationProcessTest, AFailedStartStopsWhatHadStartedAndEndsWithSoftwareStatus) {
  // A web-framework server starts (a thread of its own), then the framework
  // server's port is found busy.
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&at), &length), 0);
  Write(install_ / "TestApp.ini", "[crow_httpserver.c]\nport=0\n[httpserver.h]\nport=" +
                                      std::to_string(ntohs(at.sin_port)) + "\n");
  ChildResult r = Run();
  close(busy);
  EXPECT_EQ(r.exitCode, 70) << r.err;
  EXPECT_THAT(r.err, HasSubstr("TestApp: error: HttpServer cannot listen on 127.0.0.1:"));
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));  // Main never ran
  const auto messages = Messages();
  auto indexOf = [&](const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) - messages.begin();
  };
  EXPECT_LT(indexOf("CrowHttpServerSystem Stop"), indexOf("HttpServerSystem Stop")) << Log();
  EXPECT_LT(indexOf("HttpServerSystem Stop"), static_cast<long>(messages.size())) << Log();
}

TEST_F(ApplicationProcessTest, UnparsableConfigurationEndsWithConfigStatus) {
  Write(install_ / "TestApp.json", "{ not json");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_THAT(r.err, HasSubstr("TestApp: configuration error: "));
  EXPECT_THAT(r.err, HasSubstr("json can't parse"));
  EXPECT_THAT(r.out, Not(HasSubstr("args:")));
}

TEST_F(ApplicationProcessTest, RunAsServiceChangesTheBannerWord) {
  Write(install_ / "TestApp.ini", "[application]\nrunAsService=true\n");
  EXPECT_EQ(Run().exitCode, 0);
  EXPECT_THAT(Log(), HasSubstr("] Launcher Application TestApp("));
  EXPECT_THAT(Log(), HasSubstr("] Exit Application TestApp"));
}

TEST_F(ApplicationProcessTest, TerminationSignalEndsTheWait) {
  env_["TEST_APP_MODE"] = "wait";
  ChildResult r = Run({}, [this](pid_t pid) {
    ASSERT_TRUE(Testing::Eventually(
        [this] { return Value(Log(), HasSubstr("Waiting for a termination request")); }));
    kill(pid, SIGINT);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("terminated"));
}

TEST_F(ApplicationProcessTest, ComponentsAreReachable) {
  env_["TEST_APP_MODE"] = "components";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("components ok"));
}

// Installation-directory files under data-directory ones; JSON over ini.
TEST_F(ApplicationProcessTest, ConfigurationFilesLayerByDirectoryAndFormat) {
  Testing::TempDir appdata;
  env_["appdata"] = appdata.path().string();
  fs::path data = appdata / "corvid" / "TestApp";
  Write(install_ / "TestApp.ini", "[k]\nini=install-ini\njson=install-ini\ndata=install-ini\n");
  Write(install_ / "TestApp.json", R"({"k": {"json": "install-json", "data": "install-json"}})");
  Write(data / "TestApp.ini", "[k]\ndata=data-ini\n");
  env_["TEST_APP_PRINT"] = "k.ini,k.json,k.data,application.datapath,log.path";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("k.ini=install-ini\n"));
  EXPECT_THAT(r.out, HasSubstr("k.json=install-json\n"));
  EXPECT_THAT(r.out, HasSubstr("k.data=data-ini\n"));
  EXPECT_THAT(r.out, HasSubstr("application.datapath=" + data.string() + "\n"));
  EXPECT_TRUE(fs::exists(data / "log" / "TestApp.log"));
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
  EXPECT_THAT(r.out, HasSubstr("crash.path=" + install_.path().string() + "\n"));
}

}  // namespace
}  // namespace Tessel

namespace Tessel {
namespace {

class CrashSystemProcessTest : public ApplicationProcessTest {
 protected:
  std::vector<fs::path> Reports(const fs::path& dir) const {
    std::vector<fs::path> reports;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".txt") reports.push_back(e.path());
    }
    return reports;
  }
};

TEST_F(CrashSystemProcessTest, CrashTestLeavesOneReportWithTheLogAttached) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  auto reports = Reports(install_ / "crashes");
  ASSERT_EQ(reports.size(), 1u);
  std::string report = Testing::ReadFile(reports[0]);
  // The device id is the MD5 of the MAC address followed by the app id.
  std::string deviceId = Md5Digest(MacAddress() + "abc").HexDigest(false);
  for (const std::string& expected :
       {std::string("signal: 11 (SIGSEGV)"), std::string("app id: abc"),
        std::string("version: 2.3.4.5"), "device id: " + deviceId,
        std::string("message: TestApp crashed")}) {
    EXPECT_THAT(report, HasSubstr(expected));
  }
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(report, HasSubstr("attachment: " + attachment));
  std::string log = Testing::ReadFile(install_ / "crashes" / attachment);
  EXPECT_THAT(log, AnyOf(HasSubstr("SubSystem Start Complete"), HasSubstr("log Initialize:")));
  // The callback's own line reached the log before the process died.
  EXPECT_THAT(Log(), HasSubstr("[error]"));
  EXPECT_THAT(Log(), HasSubstr("app crashed"));
}

// Linux paths are bytes: directories named in Latin-1 still take the log,
// the report and its attachment.
TEST_F(CrashSystemProcessTest, PathsThatAreNotUtf8KeepTheirBytes) {
  const fs::path crashes = install_ / "crash\xE9";
  const fs::path logs = install_ / "log\xE9";
  Write(install_ / "TestApp.ini", "[orra]\nappid=abc\n[crash]\ntest=true\npath=" +
                                      crashes.string() + "\n[log]\npath=" + logs.string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  EXPECT_THAT(Testing::ReadFile(logs / "TestApp.log"), HasSubstr("app crashed"));
  auto reports = Reports(crashes);
  ASSERT_EQ(reports.size(), 1u);
  std::string attachment = reports[0].stem().string() + "-TestApp.log";
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: " + attachment));
  EXPECT_THAT(Testing::ReadFile(crashes / attachment), HasSubstr("log Initialize:"));
}

TEST_F(CrashSystemProcessTest, WithoutAnAppIdNothingIsCreated) {
  Write(install_ / "TestApp.ini",
        "[crash]\ntest=true\npath=" + (install_ / "crashes").string() + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(install_ / "crashes"));
}

TEST_F(CrashSystemProcessTest, OverlongAttachmentPathIsLeftOut) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=abc\n[crash]\ntest=true\nappendfile=/" + std::string(299, 'x') + "\n");
  ChildResult r = Run();
  EXPECT_EQ(r.signal, SIGSEGV);
  auto reports = Reports(install_.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(Testing::ReadFile(reports[0]), HasSubstr("attachment: none"));
}

TEST_F(CrashSystemProcessTest, OverlongAppIdLeavesReportingOff) {
  Write(install_ / "TestApp.ini",
        "[orra]\nappid=" + std::string(64, 'a') + "\n[crash]\ntest=true\n");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Reports(install_.path()).empty());
  EXPECT_THAT(r.err, HasSubstr("crash reporting off: orra.appid and application.version must be "
                               "shorter than 64 characters"));
}

}  // namespace
}  // namespace Tessel
