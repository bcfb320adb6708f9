// SSDUpdate end to end, what only POSIX has: signals, descriptors, users,
// the registry stand-in's stores and its tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

#include "ssd_update_fixture.h"
#include "tessel/testing/net.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace SSDUpdateTesting {

const char* const kCannotConnect = "Couldn't connect to server";
const char* const kNoSuchFile = "No such file or directory";

bool CopiesArePrivileged() { return geteuid() == 0; }
bool LetEveryoneChange(const fs::path& path) { return chmod(path.c_str(), 0777) == 0; }
std::string ChangeableByOthers(const fs::path& path) {
  return path.string() + " is writable by group and others";
}

namespace {

bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return open;
}

// The port in the first match of `pattern` (one group), or 0.
int PortIn(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? std::stoi(match[1]) : 0;
}

// A registry store made unwritable for the test's length, even for root.
class Immutable {
 public:
  explicit Immutable(const fs::path& file) : file_(file) {
    ok_ = Tessel::Testing::RunChild("/usr/bin/chattr", {"+i", file_.string()}).exitCode == 0;
  }
  ~Immutable() {
    if (ok_) Tessel::Testing::RunChild("/usr/bin/chattr", {"-i", file_.string()});
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_;
};

constexpr uid_t kNobody = 65534;

// A machine-wide name of this test's own, so that other tests that run
// meanwhile with the built-in one are not in the way.
std::string OwnGuardName() { return "ssdupdate-test-" + std::to_string(getpid()); }
std::string OwnGuard() { return "[application]\nsingletonname=" + OwnGuardName() + "\n"; }

// A process that has ended: gone, or a zombie that holds nothing any more.
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

TEST_F(SSDUpdateTest, FlasherKilledBySignalIsUnknown) {
  env_["FLASHER_SIGNAL"] = "9";
  EXPECT_EQ(Run().exitCode, 0);
  EXPECT_THAT(Log(), HasSubstr("return code : 137 mean : unkown\n"));
  receiver_.WaitFor(1);
  EXPECT_TRUE(Events().empty());
}

TEST_F(SSDUpdateTest, EmptyTelemetryIdStillEndsMainNormally) {
  // The service would refuse posts without an id: none reach the receiver.
  std::ofstream(install_ / "SSDUpdate.ini")
      << "[application]\nsingleton=false\n[marlin.f1]\nendpoint=http://127.0.0.1:"
      << Tessel::Testing::Net::UnusedPort() << "\nid=\n";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Marlin [f1] id is empty\n"));
  EXPECT_THAT(log, HasSubstr("return code : 0 mean : "));
  EXPECT_THAT(log, HasSubstr("commentResult : true\n"));
  EXPECT_THAT(log, Not(HasSubstr("not found")));
  EXPECT_THAT(log, HasSubstr("SubSystem Stop Complete"));
}

TEST_F(SSDUpdateTest, TwoInstallationsMeetThroughNodeDiscovery) {
  Tessel::Testing::TempDir registry;
  env_["TESSEL_REGISTRY_ROOT"] = registry.path().string();
  // Copied before anything starts: a child forked meanwhile would hold the
  // new file open for writing, and it could not be executed.
  Tessel::Testing::TempDir second;
  Install(second.path());
  WriteIniIn(second.path(), "[rpcclient.c]\nnode=drive-a\n");

  // The first serves while its flasher runs for a few seconds.
  WriteIni("[rpcserver.s]\nnode=drive-a\nport=0\n");
  env_["FLASHER_DURATION_MS"] = "4000";
  ChildResult first;
  Background running([&] { first = Run(); });

  const std::string serving =
      R"(Start RpcServer \[s\] node:drive-a address=127\.0\.0\.1:(\d+) thread:1 Success)";
  ASSERT_TRUE(Tessel::Testing::Eventually([&] { return PortIn(Log(), serving) != 0; })) << Log();
  const std::string port = std::to_string(PortIn(Log(), serving));

  auto env = env_;
  env["FLASHER_DURATION_MS"] = "0";
  env["FLASHER_RECORD"] = (second / "flasher.record").string();
  ChildResult client = Tessel::Testing::RunChild((second / "SSDUpdate").string(), {}, env, "", {},
                                                 std::chrono::seconds(30));
  EXPECT_EQ(client.exitCode, 0) << client.err;
  const std::string clientLog = Tessel::Testing::ReadFile(second / "log" / "SSDUpdate.log");
  EXPECT_THAT(clientLog, HasSubstr("Rpc Discover node:drive-a port:" + port + "\n"));
  EXPECT_THAT(clientLog, HasSubstr("RpcClient [c]  Connect 127.0.0.1:" + port + " Success\n"));

  ChildResult query =
      Tessel::Testing::RunChild(TESSEL_REG_PATH, {"query", "HKLM\\Software\\Tessel\\Rpc\\drive-a"},
                                {{"TESSEL_REGISTRY_ROOT", registry.path().string()}});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_THAT(query.out, HasSubstr("exe    REG_SZ    SSDUpdate"));
  EXPECT_THAT(query.out, HasSubstr("port"));

  running.Join();
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(Log(), HasSubstr("commentResult : true\n"));
}

TEST_F(SSDUpdateTest, RegistryStoresThatFailAreLoggedAndTheFlashGoesOn) {
  WriteIni("[rpcserver.s]\nnode=drive-a\nport=0\n");
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\\";
  auto runAndExpect = [&](const std::vector<std::string>& lines) {
    const size_t reports = receiver_.Received().size();
    ChildResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("return code : 0 mean : "));
    EXPECT_EQ(receiver_.WaitFor(reports + 3).size(), reports + 3) << "the outcome is reported";
    for (const std::string& line : lines) EXPECT_THAT(log, HasSubstr(line)) << log;
    fs::remove(install_ / "log" / "SSDUpdate.log");
    return log;
  };
  {
    SCOPED_TRACE("machine store read-only");
    Tessel::Testing::TempDir registry;
    env_["TESSEL_REGISTRY_ROOT"] = registry.path().string();
    const fs::path machine = registry / "machine.db";
    ASSERT_EQ(Tessel::Testing::RunChild(TESSEL_REG_PATH,
                                        {"add", "HKLM\\Software\\x", "/v", "y", "/d", "z"},
                                        {{"TESSEL_REGISTRY_ROOT", registry.path().string()}})
                  .exitCode,
              0);
    Immutable frozen(machine);
    if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not available here";
    const std::string reason = " (" + machine.string() + ": attempt to write a readonly database)";
    runAndExpect({"Cannot list SSDUpdate in " + key + reason,
                  "Cannot announce node drive-a in " + key + "drive-a" + reason});
  }
  {
    SCOPED_TRACE("machine store corrupt");
    Tessel::Testing::TempDir registry;
    env_["TESSEL_REGISTRY_ROOT"] = registry.path().string();
    Tessel::Testing::WriteFile(registry / "machine.db", std::string(4096, 'x'));
    const std::string reason =
        " (" + (registry / "machine.db").string() + ": file is not a database)";
    const std::string log =
        runAndExpect({"Cannot list SSDUpdate in " + key + reason,
                      "Cannot announce node drive-a in " + key + "drive-a" + reason});
    EXPECT_THAT(log, Not(HasSubstr("is not announced"))) << "the user's store took it";
  }
  {
    SCOPED_TRACE("neither store usable");
    Tessel::Testing::TempDir registry;
    env_["TESSEL_REGISTRY_ROOT"] = registry.path().string();
    fs::create_directory(registry / "machine.db");
    fs::create_directory(registry / "user.db");
    runAndExpect({"(" + (registry / "machine.db").string() + ": unable to open database file)",
                  "(" + (registry / "user.db").string() + ": unable to open database file)",
                  "RpcServer [s] node:drive-a is not announced"});
  }
}

TEST_F(SSDUpdateTest, AnHttpServerAnswersWhileTheFlasherRuns) {
  const uint16_t port = Tessel::Testing::Net::UnusedPort();
  WriteIni("[httpserver.s]\nport=" + std::to_string(port) + "\n");
  env_["FLASHER_GET"] = std::to_string(port) + "/unknown";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("Start HttpServer [s] node: address=127.0.0.1:" +
                               std::to_string(port) + " thread:1\n"));
  EXPECT_THAT(Tessel::Testing::ReadFile(install_ / "flasher.record"),
              HasSubstr("GET /unknown 404\n"));
  EXPECT_FALSE(Listening(port)) << "gone with the program";
}

// Some launchers leave SIGCHLD ignored, which a child inherits across exec.
TEST_F(SSDUpdateTest, IgnoredSigchldStillYieldsTheRealExitCode) {
  Tessel::Testing::ChildStart start;
  start.ignoredSignals = {SIGCHLD};
  const std::pair<int, const char*> cases[] = {
      {0, "固件刷新成功"}, {1, "固件刷新失敗"}, {2, "未偵測到指定的SSD"}};
  for (const auto& [code, meaning] : cases) {
    SCOPED_TRACE(code);
    fs::remove(install_ / "log" / "SSDUpdate.log");
    const size_t eventsBefore = Events().size();
    env_["FLASHER_EXIT_CODE"] = std::to_string(code);
    ChildResult r = Run({}, start);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Log(),
                HasSubstr("return code : " + std::to_string(code) + " mean : " + meaning + "\n"));
    receiver_.WaitFor(eventsBefore + (code < 2 ? 1 : 0));
    std::vector<Json::Value> events = Events();
    ASSERT_EQ(events.size(), eventsBefore + (code < 2 ? 1 : 0));
    if (code < 2) {
      EXPECT_EQ(events.back()["update_result"].asInt(), code);
    }
  }
}

// A request to terminate waits for the flasher; Ctrl-C from a terminal goes
// to the whole foreground group, of which the flasher is no part.
TEST_F(SSDUpdateTest, TerminationSignalsWaitForTheFlasher) {
  const std::string waiting = "will exit once the flasher has finished";
  struct Case {
    int sig;
    const char* name;
    bool toGroup;
  } cases[] = {{SIGTERM, "SIGTERM", false},
               {SIGHUP, "SIGHUP", false},
               {SIGQUIT, "SIGQUIT", false},
               {SIGINT, "SIGINT", true}};
  const fs::path record = install_ / "flasher.record";
  // The flasher "flashes" until the program has logged that it waits.
  FlashUntil(env_, install_ / "log" / "SSDUpdate.log", waiting, 20000);
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(install_ / "log" / "SSDUpdate.log");
    fs::remove(record);
    Tessel::Testing::ChildStart start;
    start.ownProcessGroup = c.toGroup;
    ChildResult r = Run(
        [&](pid_t pid) {
          if (Tessel::Testing::Eventually([&] { return Lines(record) == 1; }))
            kill(c.toGroup ? -pid : pid, c.sig);
        },
        start);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = Log();
    const size_t noted = log.find("received signal " + std::to_string(c.sig) + " (" + c.name +
                                  "), " + waiting + "\n");
    const size_t result = log.find("return code : 0 mean : 固件刷新成功\n");
    ASSERT_NE(noted, std::string::npos) << log;
    ASSERT_NE(result, std::string::npos) << log;
    EXPECT_LT(noted, result);
    EXPECT_EQ(Count(log, waiting), 1u);
    EXPECT_THAT(log, HasSubstr("commentResult : true\n"));
    EXPECT_THAT(log, HasSubstr("SubSystem Stop Complete"));
    posts += 3;
    EXPECT_EQ(receiver_.WaitFor(posts).size(), posts);
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events().back()["update_result"].asInt(), 0);
  }
}

// The outcome is only safe once reported: a signal after the flasher ended,
// while the report is still on its way, waits for it too.
TEST_F(SSDUpdateTest, ATerminationSignalWaitsForTheReport) {
  receiver_.SetDelay(std::chrono::milliseconds(1500));
  ChildResult r = Run([&](pid_t pid) {
    if (Tessel::Testing::Eventually(
            [&] { return Log().find("commentResult : true") != std::string::npos; }))
      kill(pid, SIGTERM);
  });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("received signal 15 (SIGTERM)"));
  EXPECT_FALSE(fs::exists(Spool()));
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back()["update_result"].asInt(), 0);
}

TEST_F(SSDUpdateTest, TheFlasherInheritsNoDescriptorOfOurs) {
  // A launcher that leaks a descriptor into the program.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  env_["FLASHER_FD_RECORD"] = (install_ / "flasher.fds").string();
  ChildResult r = Run();
  close(leaked);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Tessel::Testing::ReadFile(install_ / "flasher.fds"), "fds 0 1 2\n");
}

// Retries at a tiny interval would spin; a second is the floor.
TEST_F(SSDUpdateTest, RetryIntervalZeroMeansOneSecond) {
  // Something to retry from the start: a report spooled by a run that could
  // not reach the service.
  std::ofstream(install_ / "SSDUpdate.ini")
      << "[application]\nsingleton=false\n[marlin.f1]\nendpoint=http://127.0.0.1:"
      << Tessel::Testing::Net::UnusedPort() << "\n";
  ASSERT_EQ(Run().exitCode, 0);
  ASSERT_TRUE(fs::exists(Spool()));

  WriteIni("retryinterval=0\n");
  receiver_.SetStatus(500);
  env_["FLASHER_DURATION_MS"] = "1000";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The spooled report, about one retry a second, and the run's own three.
  EXPECT_GE(receiver_.Attempts(), 4u);
  EXPECT_LE(receiver_.Attempts(), 20u);
}

// An answer that never ends costs no memory and cannot hold the exit.
TEST_F(SSDUpdateTest, EndlessAnswersAreNotKept) {
  ChildResult normal = Run();
  EXPECT_EQ(normal.exitCode, 0) << normal.err;
  ASSERT_EQ(receiver_.WaitFor(3).size(), 3u);
  fs::remove(install_ / "log" / "SSDUpdate.log");

  receiver_.AnswerEndlessly(true);
  ChildResult endless = Run();
  EXPECT_FALSE(endless.timedOut);
  EXPECT_EQ(endless.exitCode, 0) << endless.err;
  receiver_.WaitFor(6, true);
  EXPECT_EQ(receiver_.Attempts(), 6u);
  // Each of the three posts was answered with 64 MiB before stalling.
  EXPECT_LT(endless.maxRssKb, normal.maxRssKb + 32 * 1024)
      << "normal run " << normal.maxRssKb << " KiB";
  EXPECT_THAT(Log(), HasSubstr("Marlin [f1] reports spooled : 1\n"));
}

// The exit waits the client's whole drain time for slow answers.
TEST_F(SSDUpdateTest, SlowAnswersAreAwaitedAtExit) {
  receiver_.SetDelay(std::chrono::milliseconds(1000));
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), Not(HasSubstr("post failed")));
  EXPECT_THAT(Log(), HasSubstr("Marlin [f1] reports spooled : 0\n"));
  EXPECT_FALSE(fs::exists(Spool()));
  EXPECT_EQ(receiver_.WaitFor(3).size(), 3u);
}

// Another user's copy must not keep root's from flashing, while root's
// still keeps another user's out.
TEST_F(SSDUpdateTest, AnotherUsersCopyCannotHoldTheNameAgainstRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
  // The other user's installation, which it may write its log into.
  Tessel::Testing::TempDir theirs;
  Install(theirs.path());
  WriteIniIn(theirs.path(), OwnGuard(), true);
  ASSERT_EQ(chmod(theirs.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.path().c_str(), kNobody, kNobody), 0);
  WriteIni(OwnGuard(), true);
  const fs::path ours = install_ / "flasher.record";
  const fs::path theirRecord = theirs / "flasher.record";
  Tessel::Testing::ChildStart asNobody;
  asNobody.user = kNobody;
  auto theirEnv = env_;
  theirEnv["FLASHER_RECORD"] = theirRecord.string();
  FlashUntil(theirEnv, theirs / "release", "go");

  {
    ChildResult squatter;
    Background running([&] {
      squatter = Tessel::Testing::RunChild((theirs / "SSDUpdate").string(), {}, theirEnv, "", {},
                                           std::chrono::seconds(30), asNobody);
    });
    ASSERT_TRUE(Tessel::Testing::Eventually([&] { return Lines(theirRecord) == 1; }));
    ChildResult root = Run();
    std::ofstream(theirs / "release") << "go";
    running.Join();
    EXPECT_EQ(root.exitCode, 0) << root.err;
    EXPECT_EQ(Lines(ours), 1u) << "root flashed although another user held the name";
    EXPECT_EQ(squatter.exitCode, 0) << squatter.err;
  }

  // The other way round the name still holds.
  fs::remove(theirs / "release");
  auto env = env_;
  FlashUntil(env, install_ / "release", "go");
  ChildResult root;
  Background running([&] {
    root = Tessel::Testing::RunChild((install_ / "SSDUpdate").string(), {}, env, "", {},
                                     std::chrono::seconds(30));
  });
  ASSERT_TRUE(Tessel::Testing::Eventually([&] { return Lines(ours) == 2; }));
  theirEnv["FLASHER_DURATION_MS"] = "0";
  ChildResult second = Tessel::Testing::RunChild((theirs / "SSDUpdate").string(), {}, theirEnv, "",
                                                 {}, std::chrono::seconds(30), asNobody);
  std::ofstream(install_ / "release") << "go";
  running.Join();
  EXPECT_EQ(second.exitCode, 75) << second.err;
  EXPECT_EQ(Lines(theirRecord), 1u);
  EXPECT_EQ(root.exitCode, 0) << root.err;
}

// The flasher has a process group of its own and outlives a copy killed
// mid-flash; the name stays taken until the flasher ends. It is the
// flasher's from its first instruction: a copy its flasher kills first of
// all keeps the next one out too.
TEST_F(SSDUpdateTest, AFlasherLeftByAKilledCopyKeepsTheNextFromStartingAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "keeping the name past its holder needs root";
  WriteIni(OwnGuard(), true);
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  auto env = env_;
  env["FLASHER_UNTIL_FILE"] = std::nullopt;
  env["FLASHER_DURATION_MS"] = "0";
  size_t flashes = 0;
  for (const bool byItsFlasher : {false, true}) {
    SCOPED_TRACE(byItsFlasher ? "killed by its flasher first of all" : "killed mid-flash");
    fs::remove(install_ / "release");
    if (byItsFlasher) env_["FLASHER_END_STARTER"] = "1";
    std::atomic<pid_t> killed{0};
    ChildResult first;
    Background running([&] {
      first = Run([&](pid_t pid) {
        if (!Tessel::Testing::Eventually([&] { return Lines(record) == flashes + 1; })) return;
        if (!byItsFlasher) kill(pid, SIGKILL);
        killed = pid;
      });
    });
    ASSERT_TRUE(Tessel::Testing::Eventually([&] { return killed != 0 && Ended(killed); }));

    ChildResult next = Tessel::Testing::RunChild((install_ / "SSDUpdate").string(), {}, env, "", {},
                                                 std::chrono::seconds(30));
    EXPECT_EQ(next.exitCode, 75) << next.err;
    EXPECT_THAT(next.err, HasSubstr("UpgradeFW_SBFK6R9T.exe (pid "));
    EXPECT_THAT(next.err, HasSubstr("), started by an earlier instance, still runs and keeps "
                                    "Global\\" +
                                    OwnGuardName()));
    EXPECT_EQ(Lines(record), flashes + 1) << "a second flasher was started";

    std::ofstream(install_ / "release") << "go";
    running.Join();
    EXPECT_EQ(first.signal, SIGKILL);
    ChildResult after = Tessel::Testing::RunChild((install_ / "SSDUpdate").string(), {}, env, "",
                                                  {}, std::chrono::seconds(30));
    EXPECT_EQ(after.exitCode, 0) << after.err;
    flashes += 2;
    EXPECT_EQ(Lines(record), flashes) << "free once the flasher has ended";
  }
}

}  // namespace
}  // namespace SSDUpdateTesting
