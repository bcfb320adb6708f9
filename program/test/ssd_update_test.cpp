// SSDUpdate end to end, the cases every system shares: exit codes, run
// modes, configuration files, telemetry that fails or is down, and one copy
// per machine.
#include <optional>
#include <set>

#include "ssd_update_fixture.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/testing/net.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace SSDUpdateTesting {
namespace {

TEST_F(SSDUpdateTest, ExitCodesBecomeMessagesAndReports) {
  struct Case {
    const char* code;
    const char* meaning;
    bool reported;
  } cases[] = {{"0", "固件刷新成功", true},
               {"1", "固件刷新失敗", true},
               {"2", "未偵測到指定的SSD", false},
               {"3", "unkown", false},
               {"255", "unkown", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    size_t before = receiver_.Received().size();
    size_t eventsBefore = Events().size();
    env_["FLASHER_EXIT_CODE"] = c.code;
    ChildResult r = Run();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("[SSDUpdate::Main] commline : UpgradeFW_SBFK6R9T.exe\n"));
    EXPECT_THAT(log,
                HasSubstr(std::string("return code : ") + c.code + " mean : " + c.meaning + "\n"));
    EXPECT_THAT(log, HasSubstr("commentResult : true\n"));
    // Report (cache of one), Flush and the subsystem's Stop each post.
    auto posts = receiver_.WaitFor(before + (c.reported ? 3 : 1));
    EXPECT_EQ(posts.size(), before + (c.reported ? 3 : 1));
    std::vector<Json::Value> events = Events();
    ASSERT_EQ(events.size(), eventsBefore + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(events.back()["$code"].asString(), "kestrel_ssd_update");
      EXPECT_EQ(events.back()["update_result"].asInt(), std::stoi(c.code));
      const ReceivedReport& report = posts[before];
      EXPECT_EQ(report.headers.at("X-Marlin-Appid"), kReleaseId);
      EXPECT_EQ(report.headers.at("X-Marlin-Ver"), "1.0.0");
      EXPECT_EQ(report.json["$cp"].size(), 1u);  // only the terminal id
      EXPECT_TRUE(report.json["$cp"]["$tid"].isString());
    }
    fs::remove(install_ / "log" / "SSDUpdate.log");
  }
  // The flasher ran in the installation directory each time.
  std::ifstream record(install_ / "flasher.record");
  std::string dir;
  int runs = 0;
  while (std::getline(record, dir)) {
    EXPECT_EQ(dir, install_.path().string());
    ++runs;
  }
  EXPECT_EQ(runs, 5);
}

TEST_F(SSDUpdateTest, RunModeChoosesTheApplicationId) {
  struct Case {
    std::optional<std::string> mode;
    const char* id;
  } cases[] = {
      {"DEV", kDevId}, {"Test", kTestId}, {std::nullopt, kReleaseId}, {"staging", kReleaseId}};
  size_t expected = 0;
  for (const Case& c : cases) {
    env_["runmode"] = c.mode;
    ASSERT_EQ(Run().exitCode, 0);
    expected += 3;
    auto posts = receiver_.WaitFor(expected);
    ASSERT_EQ(posts.size(), expected);
    EXPECT_EQ(posts.back().headers.at("X-Marlin-Appid"), c.id) << c.mode.value_or("unset");
  }
}

TEST_F(SSDUpdateTest, ConfigurationFilesOverrideTheBuiltInSettings) {
  WriteIni("cachemax=5\nid=0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(Run().exitCode, 0);
  // The event waits for the explicit Flush; Stop posts the common block.
  // The two posts travel at once, so either may arrive first.
  auto posts = receiver_.WaitFor(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].json["$sp"].size() + posts[1].json["$sp"].size(), 1u);
  EXPECT_EQ(posts[0].headers.at("X-Marlin-Appid"), "0123456789abcdef0123456789abcdef");
  EXPECT_THAT(
      Log(),
      HasSubstr(
          "Initialize Marlin [f1] id : 0123456789abcdef0123456789abcdef version : 1.0.0 tid : "));
  EXPECT_THAT(Log(), HasSubstr(" cachemax : 5\n"));
}

TEST_F(SSDUpdateTest, MissingFlasherReportsNothing) {
  fs::remove(install_ / "UpgradeFW_SBFK6R9T.exe");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(
      Log(), HasSubstr(std::string("cannot start UpgradeFW_SBFK6R9T.exe : ") + kNoSuchFile + "\n"));
  EXPECT_THAT(Log(), HasSubstr("commentResult : false\n"));
  EXPECT_THAT(Log(), Not(HasSubstr("return code : ")));
  receiver_.WaitFor(1);
  EXPECT_TRUE(Events().empty());
}

// No flash starts on a discharging battery below power.minbattery: one
// line says why, the outcome is "commentResult : false", and nothing is
// reported; the next run tries again. The charger, the mains or a limit of
// 0 let it start.
TEST_F(SSDUpdateTest, ALowBatteryPutsTheFlashOff) {
  fs::copy_file(STAND_IN_POWER_PATH, install_ / ProgramFile(),
                fs::copy_options::overwrite_existing);
  const fs::path record = install_ / "flasher.record";
  struct Case {
    const char* power;
    const char* settings;
    bool flashes;
  } cases[] = {
      {"battery 10", "", false},
      {"battery 25", "", true},
      {"charging 10", "", true},
      {"mains", "", true},
      {"battery 40", "[power]\nminbattery=50\n", false},
      {"battery 1", "[power]\nminbattery=0\n", true},
      {"battery 10", "[power]\nminbattery=many\n", false},
  };
  size_t flashes = 0;
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.power) + " " + c.settings);
    WriteIni(c.settings);
    env_["STAND_IN_POWER"] = c.power;
    ChildResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    flashes += c.flashes;
    refusals += !c.flashes;
    EXPECT_EQ(Lines(record), flashes);
    EXPECT_EQ(Count(Log(), "commentResult : false\n"), refusals);
  }
  EXPECT_THAT(Log(),
              HasSubstr("cannot start UpgradeFW_SBFK6R9T.exe : on battery with 10% left, "
                        "below power.minbattery (25%): connect the charger and run again\n"));
  EXPECT_THAT(Log(), HasSubstr("power.minbattery is not a number, 25 applies\n"));
  // Each flash reports its event (three posts); a refusal, none (the one
  // post at the end).
  receiver_.WaitFor(flashes * 3 + refusals);
  EXPECT_EQ(Events().size(), flashes);
}

// A privileged copy starts no flasher that others may change, nor one in a
// directory they may change: one line says which, and the outcome is
// "commentResult : false".
TEST_F(SSDUpdateTest, APrivilegedCopyStartsNoFlasherOthersMayChange) {
  if (!CopiesArePrivileged()) GTEST_SKIP() << "only a privileged copy checks";
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "the directory" : "the flasher");
    Tessel::Testing::TempDir install;
    Install(install.path());
    WriteIniIn(install.path(), "");
    const fs::path changeable = directory ? install.path() : install / kFlasher;
    ASSERT_TRUE(LetEveryoneChange(changeable));
    auto env = env_;
    env["FLASHER_RECORD"] = (install / "flasher.record").string();
    ChildResult r = RunIn(install.path(), env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string log = ReadLog(install / "log" / "SSDUpdate.log");
    EXPECT_THAT(log, HasSubstr("cannot start UpgradeFW_SBFK6R9T.exe : " +
                               ChangeableByOthers(changeable) + "\n"));
    EXPECT_THAT(log, HasSubstr("commentResult : false\n"));
    EXPECT_FALSE(fs::exists(install / "flasher.record")) << "the flasher ran";
  }
}

TEST_F(SSDUpdateTest, TelemetryFailuresDoNotHoldTheProcess) {
  // Refused, answering 500, and answering never.
  WriteIni("");
  receiver_.SetStatus(500);
  ChildResult failing = Run();
  EXPECT_FALSE(failing.timedOut);
  EXPECT_EQ(failing.exitCode, 0);
  EXPECT_GE(receiver_.Attempts(), 3u);

  receiver_.Hold(true);
  ChildResult slow = Run();
  EXPECT_FALSE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, 0);
  receiver_.Hold(false);

  std::ofstream(install_ / "SSDUpdate.ini")
      << "[application]\nsingleton=false\n[marlin.f1]\nendpoint=http://127.0.0.1:1\n";
  ChildResult down = Run();
  EXPECT_FALSE(down.timedOut);
  EXPECT_EQ(down.exitCode, 0);
  EXPECT_THAT(Log(), HasSubstr("commentResult : true"));
}

TEST_F(SSDUpdateTest, UnparsableConfigurationStopsBeforeTheFlasher) {
  std::ofstream(install_ / "SSDUpdate.json") << "{ \"marlin\": ";
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_THAT(r.err, HasSubstr(ProgramFile() + ": configuration error: "));
  EXPECT_FALSE(fs::exists(install_ / "flasher.record"));
}

TEST_F(SSDUpdateTest, OneCopyRunsPerMachine) {
  // A second installation, copied before anything starts (see above).
  Tessel::Testing::TempDir other;
  Install(other.path());
  const fs::path record = install_ / "flasher.record";

  for (bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    WriteIni("", guard);
    WriteIniIn(other.path(), "", guard);
    fs::remove(install_ / "log" / "SSDUpdate.log");
    fs::remove(record);
    env_["FLASHER_DURATION_MS"] = "3000";
    ChildResult first;
    Background running([&] { first = Run(); });
    // The first copy holds the name once its flasher has started.
    ASSERT_TRUE(Tessel::Testing::Eventually([&] { return Lines(record) == 1; }));

    auto env = env_;
    env["FLASHER_DURATION_MS"] = "0";
    ChildResult sameInstallation = RunIn(install_.path(), env);
    ChildResult otherInstallation = RunIn(other.path(), env);
    running.Join();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_THAT(Log(), HasSubstr("commentResult : true\n"));
    if (guard) {
      EXPECT_EQ(sameInstallation.exitCode, Tessel::kExitAlreadyRunning) << sameInstallation.err;
      EXPECT_EQ(otherInstallation.exitCode, Tessel::kExitAlreadyRunning) << otherInstallation.err;
      EXPECT_THAT(otherInstallation.err, HasSubstr("Another instance holds Global\\ssdupdate"));
      EXPECT_EQ(Lines(record), 1u) << "no second flasher started";
    } else {
      EXPECT_EQ(sameInstallation.exitCode, 0) << sameInstallation.err;
      EXPECT_EQ(otherInstallation.exitCode, 0) << otherInstallation.err;
      EXPECT_EQ(Lines(record), 3u);
    }
  }
}

// One run cannot deliver; the next delivers its report and its own; a third
// sends nothing old.
TEST_F(SSDUpdateTest, UndeliveredReportsWaitForTheNextRun) {
  std::ofstream(install_ / "SSDUpdate.ini")
      << "[application]\nsingleton=false\n[marlin.f1]\nendpoint=http://127.0.0.1:"
      << Tessel::Testing::Net::UnusedPort() << "\n";
  env_["FLASHER_EXIT_CODE"] = "1";
  ChildResult down = Run();
  EXPECT_EQ(down.exitCode, 0) << down.err;
  std::string log = Log();
  EXPECT_EQ(Count(log, "Marlin [f1] post failed : "), 3u) << log;
  EXPECT_THAT(log, HasSubstr(kCannotConnect));
  EXPECT_THAT(log, HasSubstr("Marlin [f1] reports spooled : 1\n"));
  ASSERT_TRUE(fs::exists(Spool()));
  // (Windows keeps access lists instead of modes.)
  if (std::optional<unsigned> mode = Tessel::Testing::FileMode(Spool())) {
    EXPECT_EQ(*mode & 0777, 0600u);
  }
  fs::remove(install_ / "log" / "SSDUpdate.log");

  WriteIni("");
  env_["FLASHER_EXIT_CODE"] = "0";
  ChildResult live = Run();
  EXPECT_EQ(live.exitCode, 0) << live.err;
  log = Log();
  EXPECT_THAT(log, HasSubstr("Marlin [f1] sending 1 spooled reports\n"));
  EXPECT_THAT(log, HasSubstr("Marlin [f1] reports spooled : 0\n"));
  EXPECT_THAT(log, Not(HasSubstr("post failed")));
  EXPECT_FALSE(fs::exists(Spool()));
  ASSERT_EQ(receiver_.WaitFor(4).size(), 4u);
  std::vector<Json::Value> events = Events();
  ASSERT_EQ(events.size(), 2u);
  // The old report, with the time it happened, and the new one.
  std::multiset<int> results;
  for (const Json::Value& e : events) results.insert(e["update_result"].asInt());
  EXPECT_EQ(results, (std::multiset<int>{0, 1}));
  fs::remove(install_ / "log" / "SSDUpdate.log");

  ChildResult again = Run();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(Log(), Not(HasSubstr("spooled reports")));
  ASSERT_EQ(receiver_.WaitFor(7).size(), 7u);
  events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back()["update_result"].asInt(), 0);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json::Value& e) { return e["update_result"].asInt() == 1; }),
            1)
      << "the failed run's report went out once";
}

}  // namespace
}  // namespace SSDUpdateTesting
