// SSDUpdate end to end, what Windows adds: whole 32-bit exit codes, the
// data directory under %APPDATA% or %PROGRAMDATA%, no search for a missing
// flasher, DLLs from the system directory only, the manifest that asks for
// elevation, a program without a console whose early errors reach the Event
// Log, the end of the session held off while the flasher runs, directories
// the ANSI code page cannot spell, a flasher that outlives its program's job,
// and the single-instance name kept by the flasher of a copy that was killed.
//
// These run under Wine, as Windows programs: the test sets each copy's whole
// environment (a program started from Linux gets the prefix's own APPDATA)
// and reads its whole exit status. Wine's Event Log only traces what it is
// given, so the test reads the entry the way the Event Viewer does: the
// program's own message table formats the line.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>

#include "ssd_update_fixture.h"
#include "tessel/application/entry_point.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/sys/trust.h"
#include "tessel/sys/win32.h"

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace SSDUpdateTesting {

// WinHTTP's code in words (winhttp.dll's own, else the support layer's).
const char* const kCannotConnect = "could not be established (12029)";
const char* const kNoSuchFile = "File not found. (2)";

namespace {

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

// This test program's own file.
std::string OwnPath() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  return Tessel::Sys::ToUtf8(std::wstring_view(path, length));
}

// The subsystem a program file's PE header names (IMAGE_SUBSYSTEM_*), or 0
// when it cannot be read.
WORD SubsystemOf(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  IMAGE_DOS_HEADER dos{};
  if (!in.read(reinterpret_cast<char*>(&dos), sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
    return 0;
  }
  IMAGE_NT_HEADERS64 nt{};
  if (!in.seekg(dos.e_lfanew) || !in.read(reinterpret_cast<char*>(&nt), sizeof nt) ||
      nt.Signature != IMAGE_NT_SIGNATURE) {
    return 0;
  }
  return nt.OptionalHeader.Subsystem;
}

// Started from Explorer, a scheduled task or a logon script, the program
// opens no console window; the flasher simulator, like every tool and test
// program, stays a console program.
TEST(SSDUpdateSubsystemTest, OnlyTheProgramHasNoConsole) {
  struct Case {
    std::string program;
    WORD subsystem;
  };
  for (const Case& c : {Case{SSDUPDATE_PATH, IMAGE_SUBSYSTEM_WINDOWS_GUI},
                        Case{FLASHER_PATH, IMAGE_SUBSYSTEM_WINDOWS_CUI},
                        Case{OwnPath(), IMAGE_SUBSYSTEM_WINDOWS_CUI}}) {
    EXPECT_EQ(SubsystemOf(c.program), c.subsystem) << c.program;
  }
}

// An Event Log entry is shown with the message its source's message file
// (the program itself, as the installer registers it) has for the event:
// the program's table gives back the line it wrote, whole, as the Event
// Viewer would show it.
TEST(SSDUpdateEventLogTest, TheProgramsMessageTableShowsTheLineItWrote) {
  const HMODULE module = LoadLibraryExW(fs::path(SSDUPDATE_PATH).wstring().c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_TRUE(module);
  for (const std::wstring& line :
       {std::wstring(L"SSDUpdate.exe: configuration error: Syntax error: [marlin.f1"),
        std::wstring(L"SSDUpdate.exe: error: 固件 100% \\server\\share")}) {
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(line.c_str())};
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       module, Tessel::kEventLogMessage, 0, reinterpret_cast<wchar_t*>(&text), 0,
                       reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    ASSERT_GT(length, 0u) << Tessel::Sys::LastWin32Error().message();
    EXPECT_EQ(std::wstring(text, length), line + L"\r\n");
    LocalFree(text);
  }
  FreeLibrary(module);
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
  for (const std::string& other : {std::string(FLASHER_PATH), OwnPath()}) {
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

// The program's hidden window, when the process `pid` has one.
HWND WindowOf(pid_t pid) {
  const wchar_t* windowClass = L"SSDUpdateFlashInProgress";
  for (HWND window = FindWindowExW(nullptr, nullptr, windowClass, nullptr); window;
       window = FindWindowExW(nullptr, window, windowClass, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == static_cast<DWORD>(pid)) return window;
  }
  return nullptr;
}

// What the window answers, as Windows asks before a logoff or shutdown,
// whether the session may end.
enum class SessionAnswer { kRefused, kAccepted, kNoWindow, kNoAnswer };

SessionAnswer AskToEndSession(pid_t pid) {
  const HWND window = WindowOf(pid);
  if (!window) return SessionAnswer::kNoWindow;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer)) {
    return SessionAnswer::kNoAnswer;
  }
  return answer ? SessionAnswer::kAccepted : SessionAnswer::kRefused;
}

// Tells the window that the session ends all the same; whether it heard.
bool TellSessionEnds(pid_t pid) {
  const HWND window = WindowOf(pid);
  return window && SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CRITICAL,
                                       SMTO_ABORTIFHUNG, 10000, nullptr);
}

// The id of the process named `file` that `parent` started, or 0.
DWORD ChildNamed(DWORD parent, const std::string& file) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W process{};
  process.dwSize = sizeof process;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &process); more && !found;
       more = Process32NextW(snapshot, &process)) {
    if (process.th32ParentProcessID == parent && Tessel::Sys::ToUtf8(process.szExeFile) == file) {
      found = process.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return found;
}

// A logoff or shutdown cannot end the session while the flasher writes; a
// forced one is logged at once with the flasher's id. Once the flasher has
// ended nothing holds the session, while the program still reports.
TEST_F(SSDUpdateTest, TheSessionCannotEndWhileTheFlasherRuns) {
  const fs::path record = install_ / "flasher.record";
  FlashUntil(env_, install_ / "release", "go");
  receiver_.Hold(true);
  std::optional<SessionAnswer> whileFlashing;
  std::optional<SessionAnswer> afterwards;
  bool toldSessionEnds = false;
  DWORD flasher = 0;
  bool forcedEndLogged = false;
  ChildResult r = Run([&](pid_t pid) {
    // The window is there before the flasher starts.
    if (Tessel::Testing::Eventually([&] { return Lines(record) == 1; })) {
      whileFlashing = AskToEndSession(pid);
      flasher = ChildNamed(static_cast<DWORD>(pid), kFlasher);
      toldSessionEnds = TellSessionEnds(pid);
      forcedEndLogged = Tessel::Testing::Eventually([&] {
        return Log().find("the session is ending while the flasher") != std::string::npos;
      });
    }
    std::ofstream(install_ / "release") << "go";
    if (Tessel::Testing::Eventually(
            [&] { return Log().find("return code : 0") != std::string::npos; })) {
      afterwards = AskToEndSession(pid);
    }
    receiver_.Hold(false);
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(whileFlashing, SessionAnswer::kRefused);
  EXPECT_TRUE(toldSessionEnds);
  ASSERT_NE(flasher, 0u);
  EXPECT_TRUE(forcedEndLogged);
  EXPECT_THAT(Log(), HasSubstr("the session is ending while the flasher (pid " +
                               std::to_string(flasher) + ") is writing the firmware\n"));
  EXPECT_THAT(afterwards, AnyOf(SessionAnswer::kAccepted, SessionAnswer::kNoWindow));
  EXPECT_THAT(Log(), HasSubstr("commentResult : true\n"));
  ASSERT_EQ(Events().size(), 1u);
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
          flasher.Reset(
              OpenProcess(SYNCHRONIZE, FALSE, ChildNamed(static_cast<DWORD>(pid), kFlasher)));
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
