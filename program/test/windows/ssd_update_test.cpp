// SSDUpdate end to end, what Windows adds: whole 32-bit exit codes, the
// data directory under %APPDATA% or %PROGRAMDATA%, no search for a missing
// flasher, DLLs from the system directory only, the manifest that asks for
// elevation, Ctrl-C while the flasher runs, and the single-instance name
// kept by the flasher of a copy that was killed.
//
// These run under Wine, as Windows programs: the test sets each copy's whole
// environment (a program started from Linux gets the prefix's own APPDATA)
// and reads its whole exit status. Wine generates no console events; it
// turns a Unix SIGINT into CTRL_C_EVENT, so Ctrl-C is sent as a terminal
// sends it, to the process group, with the system's kill, which Wine starts
// like any program. (A close event is tested by calling the console control
// routine directly, in the application's tests.)
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ssd_update_fixture.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/sys/trust.h"
#include "tessel/sys/win32.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace SSDUpdateTesting {

// WinHTTP's code in words (winhttp.dll's own, else the support layer's).
const char* const kCannotConnect = "could not be established (12029)";
const char* const kNoSuchFile = "File not found. (2)";

namespace {

// Linux's view of the Wine process whose command line starts with
// `command`: its process id and process group, both 0 when there is none.
// Wine shows a process's Windows command line as its Linux one, and puts
// Linux's /proc at Z:\proc.
struct UnixProcess {
  long pid = 0;
  long group = 0;
};

UnixProcess FindUnixProcess(const std::string& command) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("Z:\\proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = Tessel::Testing::ReadFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.rfind(command, 0) != 0) continue;
    // "pid (name) state ppid pgrp ..."
    const std::string stat = Tessel::Testing::ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    UnixProcess found;
    long parent = 0;
    fields >> state >> parent >> found.group;
    found.pid = std::atol(name.c_str());
    return found;
  }
  return {};
}

// Sends SIGINT to a Linux process group, as a terminal's Ctrl-C does.
bool InterruptGroup(long group) {
  std::wstring command = L"/bin/kill -INT -- -" + std::to_wstring(group);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &started)) {
    return false;
  }
  // A Linux program has no Windows handles to close (they are null).
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
  return true;
}

// Only a code's low byte reaches a Linux parent; a Windows one sees it whole,
// and so must the program.
TEST_F(SSDUpdateTest, ExitCodesBeyondEightBitsAreUnknown) {
  for (const char* code : {"256", "257", "4294967295"}) {
    SCOPED_TRACE(code);
    fs::remove(install_ / "log" / "SSDUpdate.log");
    const size_t before = receiver_.Received().size();
    env_["FLASHER_EXIT_CODE"] = code;
    ChildResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Log(), HasSubstr(std::string("return code : ") + code + " mean : unkown\n"));
    // Only the subsystem's Stop posts, with no event.
    EXPECT_EQ(receiver_.WaitFor(before + 1).size(), before + 1);
    EXPECT_TRUE(Events().empty());
  }
}

// Only the installation's own flasher is started: without one there, no
// program of that name found on PATH takes its place.
TEST_F(SSDUpdateTest, AFlasherElsewhereOnThePathIsNotStarted) {
  fs::remove(install_ / kFlasher);
  Tessel::Testing::TempDir elsewhere;
  fs::copy_file(FLASHER_PATH, elsewhere / kFlasher);
  const char* path = std::getenv("PATH");
  env_["PATH"] = elsewhere.path().string() + ";" + (path ? path : "");
  ChildResult r = Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("commentResult : false\n"));
  EXPECT_FALSE(fs::exists(install_ / "flasher.record")) << "a flasher from PATH ran";
}

// The application manifest a program file carries (resource 1 of type
// RT_MANIFEST, which the loader reads): empty when it has none, nothing when
// the file cannot be read.
std::optional<std::string> ManifestOf(const fs::path& program) {
  const HMODULE module = LoadLibraryExW(program.wstring().c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return std::nullopt;
  std::string manifest;
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      manifest.assign(static_cast<const char*>(LockResource(loaded)),
                      SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return manifest;
}

// The program asks to run elevated, as written for Windows 10 and 11 and
// aware of long paths; the flasher simulator, like every tool and test
// program, runs as whoever starts it.
TEST(SSDUpdateManifestTest, TheProgramAsksForElevationAndNothingElseDoes) {
  const std::optional<std::string> manifest = ManifestOf(SSDUPDATE_PATH);
  ASSERT_TRUE(manifest);
  for (const char* expected :
       {R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
        R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
        "<ws2:longPathAware>true</ws2:longPathAware>"}) {
    EXPECT_THAT(*manifest, HasSubstr(expected));
  }
  for (const char* other : {FLASHER_PATH, GROUP_LEADER_PATH}) {
    const std::optional<std::string> theirs = ManifestOf(other);
    ASSERT_TRUE(theirs) << other;
    EXPECT_THAT(*theirs, Not(HasSubstr("requireAdministrator"))) << other;
  }
}

// The files of the modules the running process `pid` has loaded.
std::vector<fs::path> ModulesOf(DWORD pid) {
  std::vector<fs::path> modules;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return modules;
  MODULEENTRY32W module{};
  module.dwSize = sizeof module;
  for (BOOL more = Module32FirstW(snapshot, &module); more;
       more = Module32NextW(snapshot, &module)) {
    modules.emplace_back(module.szExePath);
  }
  CloseHandle(snapshot);
  return modules;
}

// DLLs come from the system directory: one planted beside the program under
// the name of a system DLL it loads (the crash reporter's dbghelp) is never
// taken, and nothing but the program itself comes from its directory. (Wine,
// which prefers its own DLLs, still names the file it found one as.)
TEST_F(SSDUpdateTest, NoDllComesFromTheProgramsDirectory) {
  fs::copy_file(PLANTED_DBGHELP_PATH, install_ / "dbghelp.dll");
  FlashUntil(env_, install_ / "release", "go");
  std::vector<fs::path> modules;
  ChildResult r = Run([&](pid_t pid) {
    if (Tessel::Testing::Eventually([&] { return Lines(install_ / "flasher.record") == 1; })) {
      modules = ModulesOf(static_cast<DWORD>(pid));
    }
    std::ofstream(install_ / "release") << "go";
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("commentResult : true\n"));
  EXPECT_FALSE(fs::exists(install_ / "dbghelp.dll.loaded"));
  ASSERT_GT(modules.size(), 1u);
  for (const fs::path& module : modules) {
    if (module.filename() == ProgramFile()) continue;
    std::error_code unlike;
    EXPECT_FALSE(fs::equivalent(module.parent_path(), install_.path(), unlike)) << module;
  }
}

}  // namespace

bool CopiesArePrivileged() { return Tessel::Sys::IsPrivileged(); }

// Everyone gets full control (Wine, which keeps no access lists on files,
// makes it writable by all).
bool LetEveryoneChange(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  const bool set = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
                   SetNamedSecurityInfoW(const_cast<wchar_t*>(path.wstring().c_str()),
                                         SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return set;
}

std::string ChangeableByOthers(const fs::path& path) {
  return path.string() + " is writable by S-1-1-0";
}

namespace {

// The data directory is %APPDATA%\corvid\SSDUpdate, or with no APPDATA
// %PROGRAMDATA%\corvid\SSDUpdate: the log goes there, and its configuration
// files win over the installation's.
TEST_F(SSDUpdateTest, TheDataDirectoryComesFromAppDataOrProgramData) {
  WriteIni("id=00000000000000000000000000000001\n");
  size_t posts = 0;
  for (const char* variable : {"APPDATA", "PROGRAMDATA"}) {
    SCOPED_TRACE(variable);
    Tessel::Testing::TempDir root;
    const fs::path data = root / "corvid" / "SSDUpdate";
    fs::create_directories(data);
    // JSON wins over ini in one directory.
    std::ofstream(data / "SSDUpdate.ini") << "[marlin.f1]\nid=00000000000000000000000000000002\n";
    std::ofstream(data / "SSDUpdate.json")
        << R"({"marlin": {"f1": {"id": "00000000000000000000000000000003"}}})";
    auto env = env_;
    env.erase("appdata");
    env.erase("programdata");
    env[variable] = root.path().string();
    ChildResult r = Tessel::Testing::RunChild((install_ / ProgramFile()).string(), {}, env,
                                              elsewhere_.path().string(), {}, kRunLimit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(ReadLog(data / "log" / "SSDUpdate.log"), HasSubstr("commentResult : true\n"));
    EXPECT_FALSE(fs::exists(install_ / "log"));
    posts += 3;
    ASSERT_EQ(receiver_.WaitFor(posts).size(), posts);
    EXPECT_EQ(receiver_.Received().back().headers.at("X-Marlin-Appid"),
              "00000000000000000000000000000003");
  }
}

// Directories the ANSI code page cannot spell: the installation's (where the
// flasher and the installation's configuration lie) and %APPDATA% (the data
// directory: its configuration and the log).
TEST_F(SSDUpdateTest, DirectoriesNamedOutsideTheCodePageWork) {
  WriteIni("id=00000000000000000000000000000001\n");
  struct Case {
    const char* install;
    const char* appData;  // none: the data directory is the installation's
  };
  size_t posts = 0;
  for (const Case& c :
       {Case{"固件更新", nullptr}, Case{"install", "用户数据"}, Case{"Ünïcödé 安装", "Данные"}}) {
    SCOPED_TRACE(std::string(c.install) + " / " + (c.appData ? c.appData : "-"));
    Tessel::Testing::TempDir root;
    const fs::path install = root.path() / fs::u8path(c.install);
    fs::create_directories(install);
    Install(install);
    fs::copy_file(install_ / "SSDUpdate.ini", install / "SSDUpdate.ini");
    auto env = env_;
    fs::path data = install;
    if (c.appData) {
      const fs::path appData = root.path() / fs::u8path(c.appData);
      data = appData / "corvid" / "SSDUpdate";
      fs::create_directories(data);
      std::ofstream(data / "SSDUpdate.json")
          << R"({"marlin": {"f1": {"id": "00000000000000000000000000000003"}}})";
      env.erase("appdata");  // the names are one, ignoring case
      env["APPDATA"] = appData.u8string();
    }
    fs::remove(install_ / "flasher.record");
    ChildResult r = Tessel::Testing::RunChild((install / ProgramFile()).u8string(), {}, env,
                                              elsewhere_.path().u8string(), {}, kRunLimit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(ReadLog(data / "log" / "SSDUpdate.log"), HasSubstr("commentResult : true\n"));
    // The flasher ran in the installation.
    EXPECT_EQ(Tessel::Testing::ReadFile(install_ / "flasher.record"), install.u8string() + "\n");
    posts += 3;
    ASSERT_EQ(receiver_.WaitFor(posts).size(), posts);
    EXPECT_EQ(receiver_.Received().back().headers.at("X-Marlin-Appid"),
              c.appData ? "00000000000000000000000000000003" : "00000000000000000000000000000001");
  }
}

// The program as a terminal's foreground job, under the group leader.
// `whileRunning` may call `interrupt`, which sends that job a Ctrl-C and
// says whether it could: only to a group the leader leads, never the test's.
ChildResult RunAsForegroundJob(
    const fs::path& install, const std::map<std::string, std::optional<std::string>>& env,
    const fs::path& workingDir,
    const std::function<void(const std::function<bool()>& interrupt)>& whileRunning) {
  const std::string program = (install / ProgramFile()).string();
  Tessel::Testing::ChildStart start;
  start.ownProcessGroup = true;
  std::string problem;
  auto interrupt = [&] {
    const UnixProcess leader = FindUnixProcess(std::string(GROUP_LEADER_PATH) + " " + program);
    if (leader.pid == 0) {
      problem = "no Linux process found for the leader";
    } else if (leader.group != leader.pid) {
      problem = "the leader does not lead its process group";
    } else if (!InterruptGroup(leader.group)) {
      problem = "kill could not be started";
    }
    return problem.empty();
  };
  ChildResult result = Tessel::Testing::RunChild(
      GROUP_LEADER_PATH, {program}, env, workingDir.string(),
      [&](pid_t) { whileRunning(interrupt); }, kRunLimit, start);
  EXPECT_EQ(problem, "");
  return result;
}

// A Ctrl-C meant for the program waits for the flasher, which it never
// reaches: the flasher ends as it would have, and its outcome is reported.
TEST_F(SSDUpdateTest, CtrlCWaitsForTheFlasher) {
  const std::string waiting = "will exit once the flasher has finished";
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  // Not what a flasher cut short by Ctrl-C ends with.
  env_["FLASHER_EXIT_CODE"] = "1";
  ChildResult r =
      RunAsForegroundJob(install_.path(), env_, elsewhere_.path(), [&](const auto& interrupt) {
        if (!Tessel::Testing::Eventually([&] { return Lines(record) == 1; }) || !interrupt())
          return;
        Tessel::Testing::Eventually([&] { return Log().find(waiting) != std::string::npos; });
        std::ofstream(install_ / "release") << "go";
      });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string log = Log();
  const size_t noted = log.find("received console event 0 (CTRL_C_EVENT), " + waiting + "\n");
  const size_t result = log.find("return code : 1 mean : 固件刷新失敗\n");
  ASSERT_NE(noted, std::string::npos) << log;
  ASSERT_NE(result, std::string::npos) << log;
  EXPECT_LT(noted, result);
  EXPECT_THAT(log, HasSubstr("commentResult : true\n"));
  EXPECT_THAT(log, HasSubstr("SubSystem Stop Complete"));
  ASSERT_EQ(receiver_.WaitFor(3).size(), 3u);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events().back()["update_result"].asInt(), 1);
}

// The outcome is only safe once reported: a Ctrl-C after the flasher ended,
// while the report is still on its way, waits for it too.
TEST_F(SSDUpdateTest, ACtrlCWaitsForTheReport) {
  receiver_.SetDelay(std::chrono::milliseconds(1500));
  ChildResult r =
      RunAsForegroundJob(install_.path(), env_, elsewhere_.path(), [&](const auto& interrupt) {
        if (Tessel::Testing::Eventually(
                [&] { return Log().find("commentResult : true") != std::string::npos; }))
          interrupt();
      });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Log(), HasSubstr("received console event 0 (CTRL_C_EVENT)"));
  EXPECT_FALSE(fs::exists(Spool()));
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().back()["update_result"].asInt(), 0);
}

// The flasher outlives a copy killed mid-flash, and keeps the name taken
// until it ends: no later copy starts a second flasher meanwhile. It is the
// flasher's from its first instruction: a copy its flasher ends first of all
// keeps the next one out too.
TEST_F(SSDUpdateTest, AFlasherLeftByAKilledCopyKeepsTheNextFromStartingAnother) {
  // A name of this test's own, so that other tests that run meanwhile with
  // the built-in one are not in the way.
  WriteIni(
      "[application]\nsingletonname=ssdupdate-test-" + std::to_string(GetCurrentProcessId()) + "\n",
      true);
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  auto env = env_;
  env["FLASHER_UNTIL_FILE"] = std::nullopt;
  env["FLASHER_DURATION_MS"] = "0";
  size_t flashes = 0;
  for (const bool byItsFlasher : {false, true}) {
    SCOPED_TRACE(byItsFlasher ? "ended by its flasher first of all" : "killed mid-flash");
    fs::remove(install_ / "release");
    if (byItsFlasher) env_["FLASHER_END_STARTER"] = "1";
    std::atomic<bool> killed{false};
    ChildResult first = Run([&](pid_t pid) {
      if (!Tessel::Testing::Eventually([&] { return Lines(record) == flashes + 1; })) return;
      killed = byItsFlasher || Tessel::Testing::KillProcess(pid);
    });
    ASSERT_TRUE(killed);
    if (byItsFlasher) {
      EXPECT_EQ(first.exitCode, 1) << "not ended by its flasher: " << first.err;
    }

    ChildResult next = RunIn(install_.path(), env);
    EXPECT_EQ(next.exitCode, Tessel::kExitAlreadyRunning) << next.err;
    EXPECT_EQ(Lines(record), flashes + 1) << "a second flasher was started";

    std::ofstream(install_ / "release") << "go";
    // Free once the flasher has ended.
    ChildResult after;
    EXPECT_TRUE(Tessel::Testing::Eventually([&] {
      after = RunIn(install_.path(), env);
      return after.exitCode == 0;
    })) << after.err;
    flashes += 2;
    EXPECT_EQ(Lines(record), flashes);
  }
}

// The process `parent` started from `file`, open for waiting; null if none.
Tessel::Sys::UniqueHandle ChildNamed(DWORD parent, const char* file) {
  const Tessel::Sys::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const std::wstring name(file, file + std::strlen(file));
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name.c_str()) == 0) {
      return Tessel::Sys::UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
    }
  }
  return {};
}

// A deployment agent that ends the job it started the program in ends the
// program, not the flasher, where the job lets processes leave it; where it
// does not, the flasher still starts.
TEST_F(SSDUpdateTest, AFlasherOutlivesTheJobItsProgramWasStartedIn) {
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  size_t flashes = 0;
  for (const bool breakaway : {true, false}) {
    SCOPED_TRACE(breakaway ? "a job that lets processes leave" : "a job that does not");
    fs::remove(install_ / "release");
    const Tessel::Sys::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0;
    ASSERT_TRUE(SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    Tessel::Testing::ChildStart start;
    start.job = reinterpret_cast<uintptr_t>(job.Get());
    Tessel::Sys::UniqueHandle flasher;
    ChildResult r = Run(
        [&](pid_t pid) {
          if (!Tessel::Testing::Eventually([&] { return Lines(record) == flashes + 1; })) return;
          flasher = ChildNamed(static_cast<DWORD>(pid), kFlasher);
          TerminateJobObject(job.Get(), 9);
        },
        start);
    ++flashes;
    ASSERT_EQ(Lines(record), flashes) << "the flasher did not start: " << r.err;
    ASSERT_TRUE(flasher);
    EXPECT_EQ(r.exitCode, 9) << "the program outlived its job";
    EXPECT_EQ(WaitForSingleObject(flasher.Get(), 0) == WAIT_TIMEOUT, breakaway)
        << "the flasher " << (breakaway ? "ended with" : "outlived") << " the job";
    std::ofstream(install_ / "release") << "go";
    EXPECT_EQ(WaitForSingleObject(flasher.Get(), 30000), WAIT_OBJECT_0);
  }
}

}  // namespace
}  // namespace SSDUpdateTesting
