// The update subsystem's decisions, against a scripted library: what it asks
// the library, in which order, what it logs, and how it moves each context
// through Idle, Downloading and Complete.
#include "tessel/application/sub_system/update_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <sstream>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/timer_system.h"
#include "tessel/foundation/system/local_time.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/platform/log_sink.h"
#include "tessel/platform/orbi_update3.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OrbiUpdate3::ErrorRes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// In a scripted progress pair the first number is one of these stages and the second is one of the
// statuses below. {kDownload, kSuccess} makes a full package ready for setup, and {kSetup,
// kSuccess} is what moves a context to Complete.
constexpr int kDownload = 1, kSetup = 2;
constexpr int kRunning = 0, kSuccess = 1, kFail = 2;

// Answers per resource tag ("" for the application) as the test scripts them,
// and records every call as "Query fw 1.0", "DownLoad fw 1.0", "Progress fw"
// or "Setup fw <install path>" ("app" stands for the empty tag).
class FakeLibrary : public OrbiUpdate3::LibOrbiUpdate3 {
 public:
  // The defaults offer nothing and let everything else succeed, so a tag no test has scripted
  // answers a query with "no update" and goes no further. A test sets offer first and then only
  // the fields it wants to differ.
  struct Answers {
    bool offer = false;
    std::string newVersion = "2.0";
    bool delta = false;
    bool downloadOk = true;
    bool setupOk = true;
    // Stage and status Progress reports; none: Progress fails.
    std::optional<std::pair<int, int>> progress;
    // What DownLoad and Setup make the progress, when set.
    std::optional<std::pair<int, int>> afterDownload, afterSetup;
    std::string filePath = "/cache/7/pkg-2.0.tar";
    std::string detail = "all done";
  };

  // The change is applied to the tag's existing answers, so successive calls add up: a field set
  // once keeps its value until a later call, or afterDownload or afterSetup, replaces it. The
  // first use of a tag creates its default answers.
  void Script(const std::string& tag, const std::function<void(Answers&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(scripts_[tag]);
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange empties the record, so each expectation covers just the calls since the
    // previous take. Tests also call this and drop the result to discard set-up traffic.
    return std::exchange(calls_, {});
  }

  bool Query(const OrbiUpdate3::QueryReq& request, OrbiUpdate3::QueryRes& response,
             ErrorRes& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("Query", request, request.currentVersion);
    // Indexing the map inserts default answers for an unknown tag, which is why unscripted tags
    // are refused below instead of being an error.
    const Answers& s = scripts_[request.resourceTag];
    if (!s.offer) return Fail(error, 1, "no update");
    response.currentVersion = request.currentVersion;
    response.newVersion = s.newVersion;
    response.isDelta = s.delta;
    response.desc = "better";
    response.mac = "00:11:22:33:44:55";
    return true;
  }
  bool DownLoad(const OrbiUpdate3::DownloadReq& request, OrbiUpdate3::DownloadRes& response,
                ErrorRes& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is recorded before the answer is chosen, so a refused download still shows up in
    // TakeCalls.
    Record("DownLoad", request, request.currentVersion);
    Answers& s = scripts_[request.resourceTag];
    if (!s.downloadOk) return Fail(error, 7, "busy");
    // The job's progress changes within the call itself, so the next Progress already sees it.
    // With afterDownload unset, the progress keeps whatever the test scripted, which may be none.
    if (s.afterDownload) s.progress = s.afterDownload;
    response.isDelta = s.delta;
    response.downloadPath = s.filePath;
    return true;
  }
  bool Progress(const OrbiUpdate3::ProgressReq& request, OrbiUpdate3::ProgressRes& response,
                ErrorRes& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("Progress", request, "");
    const Answers& s = scripts_[request.resourceTag];
    // An unset progress stands for a job the library does not know. The response is left untouched
    // then, and the caller gets only the error.
    if (!s.progress) return Fail(error, 8, "no job");
    response.stage = s.progress->first;
    response.status = s.progress->second;
    response.filePath = s.filePath;
    response.detail = s.detail;
    return true;
  }
  bool Setup(const OrbiUpdate3::SetupReq& request, OrbiUpdate3::SetupRes&,
             ErrorRes& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("Setup", request, request.installPath);
    // Stored before the outcome is decided and without regard to the tag, so LastExcludeFreeze
    // tells what the latest setup request asked for, refused or not.
    excludeFreeze_ = request.excludeFreeze;
    Answers& s = scripts_[request.resourceTag];
    if (!s.setupOk) return Fail(error, 11, "disk full");
    // Lets a setup finish at once. Without it, a package reported as {kDownload, kSuccess} is
    // still reported that way after Setup, and the next pass finds it ready for setup again.
    if (s.afterSetup) s.progress = s.afterSetup;
    return true;
  }

  bool LastExcludeFreeze() {
    std::lock_guard<std::mutex> lock(mutex_);
    return excludeFreeze_;
  }

 private:
  // Returns false so that a caller can fill in the error and refuse in one statement. The code,
  // message and mac reappear in the warnings the tests compare with.
  static bool Fail(ErrorRes& error, int code, const std::string& message) {
    error.code = code;
    error.message = message;
    error.mac = "00:11:22:33:44:55";
    return false;
  }
  // The caller must already hold mutex_, which is not recursive, so locking here again would be an
  // error. An empty extra adds no trailing space: tag "" with extra "3.1" gives "Query app 3.1",
  // while tag "fw" with no extra gives "Progress fw".
  void Record(const std::string& op, const OrbiUpdate3::UpdateTarget& target,
              const std::string& extra) {
    std::string call = op + " " + (target.resourceTag.empty() ? "app" : target.resourceTag);
    calls_.push_back(extra.empty() ? call : call + " " + extra);
  }

  // Guards the three members below. The threaded test reaches the library from a timer thread and
  // a worker thread at the same time.
  std::mutex mutex_;
  std::map<std::string, Answers> scripts_;
  std::vector<std::string> calls_;
  bool excludeFreeze_ = false;
};

// Records what the subsystem asks of the timers.
class RecordingTimer : public Component::Timer {
 public:
  // The callback is dropped, so nothing runs by itself with this timer and tests call CheckTask
  // and ExecutePointTask by hand. The two flags are written side by side: a repeating timer
  // without fixed rate ends in "00".
  void AddRelative(const std::string& name, std::function<void()>, int64_t intervalNs, bool once,
                   bool fixedRate) override {
    added.push_back("relative " + name + " " + std::to_string(intervalNs) + " " +
                    std::to_string(once) + std::to_string(fixedRate));
  }
  bool AddAbsolute(const std::string& name, std::function<void()>, const std::tm& time) override {
    added.push_back("absolute " + name);
    // Only absolute timers add a time, so times[0] belongs to the first "absolute" entry of added,
    // wherever that entry stands in the list.
    times.push_back(time);
    return true;
  }
  // Both kinds of removal go into one list, which lets a test check their order relative to each
  // other.
  void RemoveRelative(const std::string& name) override { removed.push_back(name); }
  void RemoveAbsolute(const std::string& name) override { removed.push_back(name); }

  std::vector<std::string> added, removed;
  std::vector<std::tm> times;
};

// Makes the pass, the execute-point run and the hour calculation callable from tests, and replaces
// the two places where the subsystem gets its library and its timers. The timer is a plain pointer
// and must outlive this object.
class OpenUpdateSystem : public UpdateSystem {
 public:
  OpenUpdateSystem(std::shared_ptr<FakeLibrary> library, Component::Timer* timer)
      : library_(std::move(library)), timer_(timer) {}

  using UpdateSystem::CheckTask;
  using UpdateSystem::ExecutePointTask;
  using UpdateSystem::NextTimeAtHour;

  // Counts how often the subsystem asked for a library. The same fake is handed out each time, so
  // scripts and recorded calls carry over a restart.
  int created = 0;

 protected:
  std::shared_ptr<Library> CreateLibrary() override {
    ++created;
    return library_;
  }
  Component::Timer* TimerComponent() override { return timer_; }

 private:
  std::shared_ptr<FakeLibrary> library_;
  Component::Timer* timer_;
};

// Gives each test its own registry, log and resource directories, plus a configuration under which
// the application (3.1) and one resource, fw (1.0), can be loaded. Tests change the configuration
// before Start, because Initialize is what reads it.
class UpdateSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the SetValue calls below, since those write to the registry and this variable
    // names its root.
    Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", registry_.path().string());
    // The name given here decides the log file's name: TakeLog reads update.log from the same
    // directory.
    ASSERT_EQ(InitLogger("update", logs_.path().string(), 1024, 1), 0);
    fs::create_directory(fw_);
    Set("update.check_interval", "5");
    Set("update.resource.fw.version", "1.0");
    Set("update.resource.fw.source", fw_.string());
    SetValue("AppKey", "ssdupdate");
    SetValue("Version", "3.1");
    SetValue("InstallPath", "/opt/ssd");
  }
  void TearDown() override {
    // Runs after every test, including those that stopped system_ themselves or never started it,
    // so both calls must tolerate that. The logger is released afterwards so that it still exists
    // while the subsystem shuts down.
    system_.Stop();
    system_.Uninitialize();
    ReleaseLogger();
    Testing::SetEnvironment("TESSEL_REGISTRY_ROOT", std::nullopt);
  }

  void Set(const std::string& key, const std::string& value) {
    app_.Config().SetString(key, value);
  }
  // Writes beneath the key named after application.name, so the values belong to the application
  // under test. A case that configures another update.name finds no such key.
  void SetValue(const std::string& name, const std::string& value) {
    RegistryKey(HKEY_LOCAL_MACHINE,
                "SOFTWARE\\corvid\\" + app_.Config().GetString("application.name"), false)
        .SetString(name, value);
  }
  // The first pass has already been made when this returns, so tests that count calls take and
  // drop its queries. That pass does not download; the first download needs a further CheckTask.
  void Start() {
    system_.Initialize(app_);
    system_.Start();
  }

  // The subsystem's log lines since the last call, as "<level> <function>:
  // <message>" with the function's last name.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> lines;
    std::istringstream in(Testing::ReadFile(logs_ / "update.log"));
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      // The file is read from the start on each call, and lines handed out or passed over earlier
      // are skipped by their index.
      if (index < logLinesSeen_) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows' line ends
      // "[time] [level] [thread] [file:line] [function] message"
      std::vector<std::string> fields;
      size_t pos = 0;
      // Five bracketed fields are cut off one after another, each ending at "] " with the space,
      // so a bracket inside a field does no harm unless a space follows it. For "[t] [info] [1]
      // [f:2] [Tessel::UpdateSystem::Setup] text", fields[1] is "info", fields[4] is the function,
      // and pos ends at the start of "text".
      for (int i = 0; i < 5; ++i) {
        size_t open = line.find('[', pos);
        size_t close = line.find("] ", open);
        fields.push_back(line.substr(open + 1, close - open - 1));
        pos = close + 2;
      }
      const std::string prefix = "Tessel::UpdateSystem::";
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // Lines logged by other code are left out of the result.
      if (fields[4].rfind(prefix, 0) != 0) continue;
      lines.push_back(fields[1] + " " + fields[4].substr(prefix.size()) + ": " + line.substr(pos));
    }
    // The index has counted the lines left out as well, so it equals the number of lines in the
    // file and the next call starts at the first new one.
    logLinesSeen_ = index;
    return lines;
  }

  Testing::TempDir registry_;
  Testing::TempDir logs_;
  Testing::TempDir dir_;
  // Members are initialised in declaration order, so dir_ has to stand above this one. This is
  // just the path; SetUp creates the directory.
  fs::path fw_ = dir_ / "fw";
  Application app_;
  std::shared_ptr<FakeLibrary> library_ = std::make_shared<FakeLibrary>();
  RecordingTimer timer_;
  // Declared after the library and the timer it is given, so it is built after them and destroyed
  // before them. Moving it above timer_ would have the subsystem outlive the object it points to.
  OpenUpdateSystem system_{library_, &timer_};
  size_t logLinesSeen_ = 0;
};

TEST_F(UpdateSystemTest, WithoutACheckIntervalNothingIsLoadedOrAdded) {
  Set("update.excute_point", "3");
  // An update is on offer, so if a pass did run, its calls would show up in the record.
  library_->Script("", [](auto& s) { s.offer = true; });
  for (const char* interval : {"", "0"}) {
    SCOPED_TRACE(interval);
    // The empty string stands for the key being absent, and "0" is set as a real value. Both must
    // switch the subsystem off.
    if (*interval) {
      Set("update.check_interval", interval);
    } else {
      app_.Config().Remove("update.check_interval");
    }
    Start();
    system_.CheckTask();
    // With no contexts loaded, even the application's own empty tag is not found.
    EXPECT_FALSE(system_.Setup(""));
    system_.Stop();
    EXPECT_EQ(system_.created, 0);
    EXPECT_THAT(timer_.added, IsEmpty());
    EXPECT_THAT(library_->TakeCalls(), IsEmpty());
    EXPECT_THAT(TakeLog(), IsEmpty());
  }
  EXPECT_EQ(std::string(system_.Name()), "UpdateSystem");
}

TEST_F(UpdateSystemTest, LoadsTheApplicationAndEveryUsableResource) {
  fs::create_directory(dir_ / "data");
  Set("update.resource.data.version", "0.9");
  Set("update.resource.data.source", (dir_ / "data").string());
  // The two unusable resources fail in different ways: gone names a directory that does not exist,
  // and nover has a directory but no version. Each costs one error line and does not keep the
  // others from loading.
  Set("update.resource.gone.version", "1");
  Set("update.resource.gone.source", (dir_ / "missing").string());
  Set("update.resource.nover.source", fw_.string());
  Set("update.excute_point", "24");
  Start();
  std::string fw = fw_.string(), data = (dir_ / "data").string();
  EXPECT_THAT(
      TakeLog(),
      ElementsAre(
          "info Initialize: update check_interval 5 minutes",
          "info LoadUpdateContex: update softeare orrakey: ssdupdate name: update_system_tests "
          "currentVersion: 3.1 _excludeFreeze: 1 srcInstallPath: /opt/ssd",
          "info LoadUpdateContex: update resource orrakey: ssdupdate name: update_system_tests "
          "resourceTag: data currentVersion: 0.9 _excludeFreeze: 1 srcInstallPath: " +
              data,
          "info LoadUpdateContex: update resource orrakey: ssdupdate name: update_system_tests "
          "resourceTag: fw currentVersion: 1.0 _excludeFreeze: 1 srcInstallPath: " +
              fw,
          "error LoadUpdateContex: update.resource.gone.source is not dir",
          "error LoadUpdateContex: update.resource.nover.version is empty",
          "info Initialize: update excute_point 24 o'clock",
          "warning CheckUpdate: update_system_tests- query update  fail:1 no update "
          "mac:00:11:22:33:44:55",
          "warning CheckUpdate: update_system_tests-data query update  fail:1 no update "
          "mac:00:11:22:33:44:55",
          "warning CheckUpdate: update_system_tests-fw query update  fail:1 no update "
          "mac:00:11:22:33:44:55"));
  // The first pass only asks, the application first, then by tag; the
  // execute point 24 arms nothing.
  EXPECT_THAT(library_->TakeCalls(),
              ElementsAre("Query app 3.1", "Query data 0.9", "Query fw 1.0"));
  // 5 × 60 × 10^9 is 300000000000 ns, so the expected entry is "relative check 300000000000 00".
  int64_t fiveMinutes = 5 * 60 * 1000000000LL;
  EXPECT_THAT(timer_.added, ElementsAre("relative check " + std::to_string(fiveMinutes) + " 00"));
  EXPECT_EQ(system_.created, 1);
  system_.Stop();
  // Stop removes both timers by name, even though the execute point was not armed here.
  EXPECT_THAT(timer_.removed, ElementsAre("check", "update_excute_point"));
}

TEST_F(UpdateSystemTest, ConfigurationOverridesTheRegistryAndFallsBackToTheApplication) {
  struct Case {
    std::map<std::string, std::string> config;
    std::map<std::string, std::string> registry;
    const char* software;  // the "update softeare" line after "orrakey: "
  } cases[] = {
      {{{"orra.appid", "fromconfig"},
        {"update.source", "/srv/app"},
        {"update.excludeFreeze", "false"}},
       {},
       "fromconfig name: update_system_tests currentVersion: 3.1 _excludeFreeze: 0 "
       "srcInstallPath: /srv/app"},
      // No registry key of that name, so no application key.
      {{{"update.name", "Other"}}, {}, nullptr},
      {{},
       {{"Version", ""}, {"InstallPath", ""}},
       "ssdupdate name: update_system_tests currentVersion: 1.0.0.0 _excludeFreeze: 1 "
       "srcInstallPath: "},
  };
  for (const Case& c : cases) {
    // Each case has a fresh subsystem but shares the configuration and registry. Configuration
    // keys are removed at the end of a case; registry values stay, which is harmless because only
    // the last case changes any.
    OpenUpdateSystem system(library_, &timer_);
    for (const auto& [key, value] : c.config) Set(key, value);
    for (const auto& [name, value] : c.registry) SetValue(name, value);
    // This is the fallback version. The first case still reports 3.1 because the registry has a
    // version; the last case blanks that value and gets 1.0.0.0.
    app_.Config().SetString("application.version", "1.0.0.0");
    system.Initialize(app_);
    std::vector<std::string> log = TakeLog();
    // log[0] is the check interval line and log[1] the application's, so fewer than two lines
    // would make the reads below go out of bounds.
    ASSERT_GE(log.size(), 2u);
    if (c.software) {
      std::string expected =
          std::string("info LoadUpdateContex: update softeare orrakey: ") + c.software;
      // A trailing space in the case means that the install path should come from application.dir,
      // which is not known when the table is written and is appended here.
      if (expected.back() == ' ') expected += app_.Config().GetString("application.dir");
      EXPECT_EQ(log[1], expected);
    } else {
      EXPECT_EQ(log[1], "warning LoadUpdateContex: can't get orra id");
    }
    for (const auto& [key, value] : c.config) app_.Config().Remove(key);
  }
}

TEST_F(UpdateSystemTest, WithoutAnApplicationKeyNothingLoadsButPassesAreStillTimed) {
  // An empty value counts the same as a missing key, and without an application key the resource
  // fw is not loaded either, as the failing Setup("fw") below shows.
  SetValue("AppKey", "");
  Start();
  EXPECT_THAT(TakeLog(), ElementsAre("info Initialize: update check_interval 5 minutes",
                                     "warning LoadUpdateContex: can't get orra id"));
  EXPECT_EQ(timer_.added.size(), 1u);
  system_.CheckTask();
  EXPECT_FALSE(system_.Setup(""));
  EXPECT_FALSE(system_.Setup("fw"));
  EXPECT_THAT(library_->TakeCalls(), IsEmpty());
}

TEST_F(UpdateSystemTest, AFullResourcePackageGoesThroughEveryState) {
  std::vector<std::string> completions;
  system_.SetCompleteHandler([&](const std::string& tag, bool delta, const std::string& detail,
                                 const std::string& current, const std::string& next) {
    completions.push_back(tag + " " + std::to_string(delta) + " " + detail + " " + current + "->" +
                          next);
    // The application records what it installed; the context then resumes.
    app_.Config().SetString("update.resource.fw.version", next);
  });
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    s.downloadOk = false;
  });
  Start();
  // Drops the query and log lines of the first pass, so pass 0 in the table begins with an empty
  // record.
  library_->TakeCalls();
  TakeLog();
  // For a full package, the file name of the download is joined to the resource's directory:
  // /cache/7/pkg-2.0.tar is set up as pkg-2.0.tar inside fw.
  std::string installPath = (fw_ / "pkg-2.0.tar").string();

  // The scripts build on each other, so the order of the rows matters: downloadOk, set in the
  // second row, still holds when the download is asked for again after the progress is lost.
  struct Pass {
    std::function<void(FakeLibrary::Answers&)> script;
    std::vector<std::string> calls;  // besides "Query app 3.1"
  } passes[] = {
      // Idle: offered, but the download is refused; it stays Idle.
      {[](auto&) {}, {"Query fw 1.0", "DownLoad fw 1.0"}},
      // Idle -> Downloading.
      {[](auto& s) { s.downloadOk = true; }, {"Query fw 1.0", "DownLoad fw 1.0"}},
      {[](auto& s) {
         // A progress that can be read is asked for twice in a pass, while one that fails is asked
         // for once, as the later row with the reset shows.
         s.progress = {{kDownload, kRunning}};
       },
       {"Progress fw", "Progress fw"}},
      {[](auto& s) {
         // A reported download failure alone starts nothing new: the context stays in Downloading
         // and just keeps asking.
         s.progress = {{kDownload, kFail}};
       },
       {"Progress fw", "Progress fw"}},
      // Progress can no longer be read: checked and downloaded afresh.
      {[](auto& s) { s.progress.reset(); }, {"Progress fw", "Query fw 1.0", "DownLoad fw 1.0"}},
      {[](auto& s) {
         // The setup follows in the same pass that sees the finished download.
         s.progress = {{kDownload, kSuccess}};
       },
       {"Progress fw", "Progress fw", "Setup fw " + installPath}},
      // A full package's failed setup is requested again, once.
      {[](auto& s) {
         s.progress = {{kSetup, kFail}};
       },
       {"Progress fw", "Progress fw", "Setup fw " + installPath}},
      {[](auto& s) {
         // A running setup is left to run, so no second Setup is requested.
         s.progress = {{kSetup, kRunning}};
       },
       {"Progress fw", "Progress fw"}},
      // Complete, and reloaded with the version the handler recorded: Idle.
      {[](auto& s) {
         s.progress = {{kSetup, kSuccess}};
         // Withdrawn together with the completion, so the next pass stops at the query. If it were
         // still offered, that pass would also start a download.
         s.offer = false;
       },
       {"Progress fw", "Progress fw"}},
      {[](auto&) {}, {"Query fw 2.0"}},
  };
  for (size_t i = 0; i < std::size(passes); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i));
    library_->Script("fw", passes[i].script);
    system_.CheckTask();
    std::vector<std::string> expected = {"Query app 3.1"};
    expected.insert(expected.end(), passes[i].calls.begin(), passes[i].calls.end());
    // The whole list is compared, so an extra call or a different order fails the pass named by
    // the trace.
    EXPECT_EQ(library_->TakeCalls(), expected);
  }
  // Exactly one completion across all ten passes, with delta 0 and the versions from before and
  // after the update.
  EXPECT_THAT(completions, ElementsAre("fw 0 all done 1.0->2.0"));
  EXPECT_TRUE(library_->LastExcludeFreeze());

  std::vector<std::string> log = TakeLog();
  // Each line only has to occur somewhere, so neither the order nor additional log lines matter
  // here.
  for (const std::string& line : std::vector<std::string>{
           "warning DownloadUpdate: update_system_tests-fw download update  fail:7 busy",
           "info CheckUpdate: update_system_tests-fw has update  currentVersion1.0 newVersion:2.0 "
           "desc better mac:00:11:22:33:44:55 is delta:0",
           "info DownloadUpdate: update_system_tests-fwstart download  delta:0 in "
           "/cache/7/pkg-2.0.tar",
           "info HandleProgress: update_system_tests-fw delta: 0downloadRunning",
           "info HandleProgress: update_system_tests-fw delta: 0downloadFail",
           "info HandleProgress: update_system_tests-fw delta: 0downloadSuccess",
           "info Setup: update_system_tests-fwsetup delta: 0 installPath: " + installPath +
               " excludeFreeze: 1",
           "info HandleProgress: update_system_tests-fw delta: 0setupFail",
           "info HandleProgress: update_system_tests-fw delta: 0setupSuccess",
           "info HandleProgress:  name:update_system_tests resource:fw delte:0 currentVersion1.0 "
           "newVersion:2.0 COMPLETE",
           "info ReLoadContect: reload update resource orrakey: ssdupdate name: "
           "update_system_tests resourceTag: fw currentVersion: 2.0 _excludeFreeze: 1 "
           "srcInstallPath: " +
               fw_.string()}) {
    EXPECT_THAT(log, Contains(line));
  }
}

TEST_F(UpdateSystemTest, ACompleteContextWhoseVersionStaysIsLeftAlone) {
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    // The first Progress after the download already reports a finished setup, so the context
    // completes without a Setup call.
    s.afterDownload = {{kSetup, kSuccess}};
  });
  Start();
  system_.CheckTask();  // download
  system_.CheckTask();  // complete; the configured version is still 1.0
  library_->TakeCalls();
  // While the configured version is still 1.0, the completed context is neither queried nor asked
  // for progress. Only the application, which is offered nothing, appears in each pass.
  for (int i = 0; i < 3; ++i) system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(),
              ElementsAre("Query app 3.1", "Query app 3.1", "Query app 3.1"));
  // The application's own completion looks up resource keys with no tag.
  library_->Script("", [](auto& s) {
    s.offer = true;
    s.afterDownload = {{kSetup, kSuccess}};
  });
  system_.CheckTask();
  system_.CheckTask();
  EXPECT_THAT(TakeLog(), Contains("error ReLoadContect: update.resource..source is not dir"));
}

TEST_F(UpdateSystemTest, ADeltaPackageWhoseSetupFailsIsSetUpTwiceInThatPass) {
  std::vector<bool> deltas;
  system_.SetCompleteHandler([&](const std::string&, bool delta, const std::string&,
                                 const std::string&,
                                 const std::string&) { deltas.push_back(delta); });
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    s.delta = true;
  });
  Start();
  // Starts the download while no progress is scripted yet, so the calls dropped on the next line
  // are the query and the download.
  system_.CheckTask();
  library_->TakeCalls();
  std::string dir = fw_.string();
  library_->Script("fw", [](auto& s) { s.progress = {{kDownload, kSuccess}}; });
  system_.CheckTask();
  // The directory itself: a delta is never given a file name.
  EXPECT_THAT(library_->TakeCalls(),
              ElementsAre("Query app 3.1", "Progress fw", "Progress fw", "Setup fw " + dir));
  library_->Script("fw", [](auto& s) {
    s.progress = {{kSetup, kFail}};
    // The request is now refused as well as the setup reported failed. The pass makes two requests
    // for a delta, where a full package gets one.
    s.setupOk = false;
  });
  system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.1", "Progress fw", "Progress fw",
                                                 "Setup fw " + dir, "Setup fw " + dir));
  EXPECT_THAT(TakeLog(), Contains("warning Setup: update_system_tests-fw setup delta: 1 "
                                  "installPath: " +
                                  dir + " excludeFreeze: 1 fail :disk full :11"));
  // The two refused requests did not end the update: once the library reports the setup as done,
  // the context still completes.
  library_->Script("fw", [](auto& s) { s.progress = {{kSetup, kSuccess}}; });
  system_.CheckTask();
  EXPECT_THAT(deltas, ElementsAre(true));
  EXPECT_THAT(TakeLog(), Contains("info HandleProgress:  name:update_system_tests resource:fw "
                                  "delte:1 currentVersion1.0 newVersion:2.0 COMPLETE"));
}

TEST_F(UpdateSystemTest, AResourceHandlerMayTakeOverAFullPackage) {
  std::vector<std::string> offered;
  // Captured by reference, so the test can change the handler's answer between passes without
  // installing it again.
  bool take = false;
  system_.SetResourceHandler([&](const std::string& tag, const std::string& file,
                                 const std::string& current, const std::string& next) {
    offered.push_back(tag + " " + file + " " + current + "->" + next);
    return take;
  });
  int completions = 0;
  system_.SetCompleteHandler([&](const std::string&, bool, const std::string&, const std::string&,
                                 const std::string&) { ++completions; });
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    s.afterDownload = {{kDownload, kSuccess}};
  });
  Start();
  system_.CheckTask();
  library_->TakeCalls();
  // Declined twice: a setup each pass, the file name appended only once.
  std::string installPath = (fw_ / "pkg-2.0.tar").string();
  // No afterSetup is scripted, so the library goes on reporting a finished download and each pass
  // offers the same file to the handler again.
  for (int i = 0; i < 2; ++i) {
    system_.CheckTask();
    EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.1", "Progress fw", "Progress fw",
                                                   "Setup fw " + installPath));
  }
  // Once the handler accepts, the pass ends without a Setup call and the context counts as
  // Complete.
  take = true;
  system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.1", "Progress fw", "Progress fw"));
  EXPECT_THAT(offered,
              ElementsAre("fw /cache/7/pkg-2.0.tar 1.0->2.0", "fw /cache/7/pkg-2.0.tar 1.0->2.0",
                          "fw /cache/7/pkg-2.0.tar 1.0->2.0"));
  // A package taken over by the resource handler is not announced to the complete handler,
  // although the COMPLETE line is still logged.
  EXPECT_EQ(completions, 0);
  EXPECT_THAT(TakeLog(), Contains("info HandleProgress:  name:update_system_tests resource:fw "
                                  "delte:0 currentVersion1.0 newVersion:2.0 COMPLETE"));
  // The configured version has not changed, so the completed fw is left alone and only the
  // application is queried.
  system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.1"));
}

TEST_F(UpdateSystemTest, ADirectoryNamedWithADotIsNotGivenTheFileName) {
  // Pairs a resource directory with the path expected in the Setup call, both relative to dir_. A
  // name without a dot gets the file name appended; one with a dot, even a leading one, is used as
  // it stands.
  struct Case {
    const char* dir;
    fs::path installed;
  } cases[] = {
      {"res", fs::path("res") / "pkg-2.0.tar"}, {"app.data", "app.data"}, {".hidden", ".hidden"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::create_directory(dir_ / c.dir);
    // A fresh subsystem is needed for each directory, because a context that is already loaded
    // keeps its settings when the same tag is configured again.
    OpenUpdateSystem system(library_, &timer_);
    Set("update.resource.fw.source", (dir_ / c.dir).string());
    system.Initialize(app_);
    system.Start();
    library_->Script("fw", [](auto& s) {
      s.offer = true;
      s.afterDownload = {{kDownload, kSuccess}};
    });
    // The pass made on starting only queries, this one downloads, and the one below finds the
    // download finished and requests the setup.
    system.CheckTask();
    library_->TakeCalls();
    system.CheckTask();
    EXPECT_THAT(library_->TakeCalls(),
                Contains("Setup fw " + (dir_.path() / c.installed).string()));
    library_->Script("fw", [](auto& s) { s.progress.reset(); });
  }
}

TEST_F(UpdateSystemTest, TheExecutePointSetsUpAFinishedFullApplicationPackageDaily) {
  std::time_t now = std::time(nullptr);
  const std::tm local = LocalTime(now);
  // Choosing the current hour makes the due time for today already past, which forces the step to
  // the next day.
  Set("update.excute_point", std::to_string(local.tm_hour));
  library_->Script("", [](auto& s) {
    s.offer = true;
    s.afterDownload = {{kDownload, kRunning}};
  });
  Start();
  // The execute point is armed before the relative timer, so it is entry 0. The second entry is
  // the check timer, whose text does not matter here.
  ASSERT_THAT(timer_.added, ElementsAre("absolute update_excute_point", Not(IsEmpty())));
  // This hour has begun already: the first run is tomorrow at hh:00:00.
  std::tm at = timer_.times[0];
  std::time_t when = std::mktime(&at);
  EXPECT_EQ(at.tm_hour, local.tm_hour);
  EXPECT_EQ(at.tm_min, 0);
  EXPECT_EQ(at.tm_sec, 0);
  EXPECT_GT(when, now);
  // The start of the same hour tomorrow is normally at most 24 hours away; the extra hour allows
  // for a day lengthened by the end of summer time.
  EXPECT_LE(when, now + 25 * 3600);

  system_.CheckTask();  // the download begins
  library_->TakeCalls();
  system_.ExecutePointTask();  // not finished yet: nothing to set up
  // The execute point reads the progress once, where a pass reads it twice, and requests no setup
  // while the download is running.
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Progress app"));
  library_->Script("", [](auto& s) { s.progress = {{kDownload, kSuccess}}; });
  system_.ExecutePointTask();
  // The execute point uses the plain install path. The pass that follows is the one that appends
  // the package's file name.
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Progress app", "Setup app /opt/ssd"));
  system_.CheckTask();  // still reported downloaded: set up again at once
  EXPECT_THAT(library_->TakeCalls(),
              Contains("Setup app " + (fs::path("/opt/ssd") / "pkg-2.0.tar").string()));
  // Re-armed for the next day each time.
  EXPECT_EQ(std::count(timer_.added.begin(), timer_.added.end(), "absolute update_excute_point"),
            3);

  // Stopped: a run still due does nothing and arms nothing.
  system_.Stop();
  // Covers a timer callback that arrives after Stop. Had it armed the timer again, the count below
  // would be 4.
  system_.ExecutePointTask();
  system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(), IsEmpty());
  EXPECT_EQ(std::count(timer_.added.begin(), timer_.added.end(), "absolute update_excute_point"),
            3);
}

TEST_F(UpdateSystemTest, AnExecutePointOutsideTheDayArmsNothing) {
  // Valid hours are 0 to 23, so 24 is the first one too high. The value is still logged as
  // configured, but no absolute timer follows.
  for (const char* hour : {"24", "-5"}) {
    Set("update.excute_point", hour);
    OpenUpdateSystem system(library_, &timer_);
    system.Initialize(app_);
    system.Start();
    EXPECT_THAT(TakeLog(),
                Contains(std::string("info Initialize: update excute_point ") + hour + " o'clock"));
    EXPECT_THAT(timer_.added, Not(Contains("absolute update_excute_point")));
  }
}

TEST_F(UpdateSystemTest, NextTimeAtHourIsAlwaysLaterAndKeepsTheHourAcrossDaylightSaving) {
  // Central European time, spelled out so that no zone database is needed.
  const char* saved = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once the environment is changed
  // below.
  std::string savedTz = saved ? saved : "";
  Testing::SetEnvironment("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  // Makes the C library take up the new TZ before the table below is computed with mktime.
  tzset();
  auto at = [](int mday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;  // March; summer time begins on the 31st
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    // A negative value lets mktime find out whether summer time applies. A fixed 0 would shift
    // times on the 31st by an hour.
    t.tm_isdst = -1;
    return std::mktime(&t);
  };
  struct Case {
    std::time_t now;
    int hour;
    int mday, expectedHour;
  } cases[] = {
      {at(10, 14, 30, 0), 14, 11, 14},   // after hh:00:00: tomorrow
      {at(10, 14, 0, 0), 14, 11, 14},    // exactly hh:00:00: tomorrow too
      {at(10, 13, 59, 59), 14, 10, 14},  // still to come today
      {at(10, 14, 30, 0), 0, 11, 0},
      {at(30, 12, 0, 0), 11, 31, 11},  // across the change: still 11 o'clock
  };
  for (const Case& c : cases) {
    // In the last case, 11 o'clock on the 30th is past at 12:00, so the 31st is due. Clocks jump
    // from 2 to 3 that night, so only 22 hours pass until then, and simply adding 24 hours to
    // 11:00 on the 30th would give 12:00.
    std::tm next = OpenUpdateSystem::NextTimeAtHour(c.hour, c.now);
    EXPECT_EQ(next.tm_mday, c.mday);
    EXPECT_EQ(next.tm_hour, c.expectedHour);
    EXPECT_EQ(next.tm_min, 0);
    EXPECT_EQ(next.tm_sec, 0);
    // mktime normalises the structure it is given, so it works on a copy. The comparison is
    // strict: a time equal to now would be due again at once.
    std::tm copy = next;
    EXPECT_GT(std::mktime(&copy), c.now);
  }
  // The time zone belongs to the whole process, so it is put back for later tests, and removed if
  // it was not set before. The checks above do not return early, so this is reached even when they
  // fail.
  if (saved) {
    Testing::SetEnvironment("TZ", savedTz.c_str());
  } else {
    Testing::SetEnvironment("TZ", std::nullopt);
  }
  tzset();
}

TEST_F(UpdateSystemTest, SetupThroughTheComponentFindsTheContextByTag) {
  Start();
  library_->TakeCalls();
  // An unknown tag is refused before the library is involved, so no call is recorded.
  EXPECT_FALSE(system_.Setup("unknown"));
  EXPECT_THAT(library_->TakeCalls(), IsEmpty());
  // No download has taken place: a setup asked for by hand does not depend on the context's state
  // and uses the plain source path without a file name.
  EXPECT_TRUE(system_.Setup("fw"));
  EXPECT_TRUE(system_.Setup(""));
  library_->Script("fw", [](auto& s) { s.setupOk = false; });
  // The library's refusal comes back as false. The request was still made, which is why fw appears
  // a second time below.
  EXPECT_FALSE(system_.Setup("fw"));
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Setup fw " + fw_.string(), "Setup app /opt/ssd",
                                                 "Setup fw " + fw_.string()));
}

TEST_F(UpdateSystemTest, ASecondInitializeKeepsResourceContextsWithTheirState) {
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    s.afterDownload = {{kSetup, kSuccess}};
  });
  Start();
  system_.CheckTask();
  system_.CheckTask();  // fw is Complete
  system_.Stop();
  system_.Uninitialize();
  system_.CheckTask();  // stopped: nothing is asked
  library_->TakeCalls();

  // The application's version is read again on the restart and shows up as 3.2. The change to fw
  // on the next line is not, so fw is still queried as 1.0.
  SetValue("Version", "3.2");
  Set("update.resource.fw.version", "1.1");  // a tag already present keeps its context
  system_.Restart(app_);
  // Each start asks for a library anew, here once for Start and once for Restart.
  EXPECT_EQ(system_.created, 2);
  // The first pass asks about every context, complete or not.
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.2", "Query fw 1.0"));
  // After the restart's first pass fw counts as Complete again and is passed over, which shows
  // that its state was kept along with its version.
  system_.CheckTask();
  EXPECT_THAT(library_->TakeCalls(), ElementsAre("Query app 3.2"));
}

// Real timer threads: passes on the relative timer, execute-point runs and
// component setups from other threads, and handlers that call back in.
TEST_F(UpdateSystemTest, PassesSetupsAndHandlersTakeTurnsAcrossThreads) {
  // With a minute of one millisecond, the interval of 1 below makes the real timer run passes in
  // quick succession. The setting is static and so outlives this test unless it is put back at the
  // end.
  UpdateSystem::SetMinuteForTesting(1ms);
  TimerSystem timers;
  timers.Initialize(app_);
  // Uses the real timers instead of the recording one. They are declared first so that they still
  // exist when this subsystem is destroyed.
  OpenUpdateSystem system(library_, &timers);
  Set("update.check_interval", "1");
  Set("update.excute_point", "3");
  library_->Script("fw", [](auto& s) {
    s.offer = true;
    s.afterDownload = {{kDownload, kSuccess}};
    // Whichever thread requests the setup, the library reports it as finished from then on, so the
    // next pass can complete the context.
    s.afterSetup = {{kSetup, kSuccess}};
  });
  std::promise<std::string> completed;
  system.SetCompleteHandler([&](const std::string& tag, bool, const std::string&,
                                const std::string&, const std::string&) {
    // Calling back into the component from a handler does not deadlock.
    system.Setup(tag);
    // A promise can be fulfilled once, and a second call would throw. This works because the
    // configured version stays 1.0, so the context remains Complete and the handler is not called
    // again.
    completed.set_value(Testing::CurrentThreadName());
  });
  system.Initialize(app_);
  system.Start();

  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      system.Setup("fw");
      system.ExecutePointTask();
      // Replaces the handler while passes may be using it, so the exchange itself is tested too.
      // Returning false declines the package and leaves the setup to the subsystem.
      system.SetResourceHandler([](const std::string&, const std::string&, const std::string&,
                                   const std::string&) { return false; });
      std::this_thread::yield();
    }
  });
  // The promise keeps its value, so it makes no difference if the completion came before this
  // line.
  auto future = completed.get_future();
  // An expectation and not an assertion: returning from here would destroy a thread that is still
  // joinable, which ends the program.
  EXPECT_EQ(future.wait_for(Testing::kBound), std::future_status::ready);
  done = true;
  // The worker is joined before anything is shut down, then the subsystem stops before the timers
  // it depends on.
  other.join();
  system.Stop();
  timers.Stop();
  system.Uninitialize();
  UpdateSystem::SetMinuteForTesting(1min);
  // Shows that the completion came from a pass on the relative timer's thread, although the worker
  // was requesting setups of the same resource all along.
  EXPECT_EQ(future.get(), "TimerSystem-rel");
  EXPECT_THAT(TakeLog(), Contains(HasSubstr("resource:fw delte:0 currentVersion1.0 "
                                            "newVersion:2.0 COMPLETE")));
}

}  // namespace
}  // namespace Tessel
