/*
 * Checks how a process announces a node in a registry store and how watchers are told of it.
 * Announcements come from Register or are written by hand through RegistryKey, so that stale,
 * foreign or malformed ones can be tried too; Discover then hands what it accepts to callbacks,
 * which the tests collect in Reports and compare. The fixture gives each of its tests a temporary
 * registry directory, while the discovery object is one process-wide instance, so its polling has
 * to be stopped between tests. One test runs a copy of this very program as another user, with a
 * helper test as its entry point.
 */
#include "tessel/rpc/auto_discover.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery_reports.h"
#include "discovery_store.h"
#include "tessel/foundation/process.h"
#include "tessel/foundation/system/registry_key.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/registry_root.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

// POSIX leaves this declaration to the program. Sleeper passes the environment on unchanged; the
// test that starts the helper edits a copy of it.
extern char** environ;

namespace Tessel::Rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// It ends in a backslash, so a node's key path is the root with the node's name appended directly.
const std::string& kRoot = kDiscoveryRoot;

// Writes an announcement with a process id, port and program of the test's choosing, which
// Register would not do. The port is 32 bits wide so that 70000 can be stored as it is. No
// protocol is written, so such a node is reported with Protocol::None.
void WriteNode(RegistryRoot root, const std::string& node, uint32_t pid, uint32_t port,
               const std::string& exe) {
  RegistryKey key(root, kRoot + node, false, false, false);
  key.SetInt("pid", pid);
  key.SetInt("port", port);
  key.SetString("exe", exe);
}

// Counts overlapping matches too, because the search goes on one character after the last match:
// "aa" is found in "aaa" at 0 and at 1, which gives 2.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A copy of the system's sleep under `name`, started with `argv0`; ended
// and reaped when the object goes.
class Sleeper {
 public:
  // The file name and argv[0] are given separately because a process can claim any argv[0]; the
  // tests tell the program that really runs from the one that is claimed.
  Sleeper(const std::filesystem::path& program, const std::string& argv0) {
    std::filesystem::copy_file("/usr/bin/sleep", program);
    // The argument array takes non-const pointers, so both texts live in strings with writable
    // buffers that last until the spawn has returned. The 600 seconds only have to outlast a test,
    // as the destructor ends the process.
    std::string first = argv0, seconds = "600";
    char* argv[] = {first.data(), seconds.data(), nullptr};
    // posix_spawn returns the error number itself instead of setting errno, so 0 is success.
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // The kill comes first, or the wait would last until the sleep ran out. The wait reaps the
  // child, which would otherwise stay a zombie and keep its process id taken.
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

class AutoDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument overwrites the value set for the whole program run. From here on
    // HKEY_LOCAL_MACHINE is machine.db and HKEY_CURRENT_USER is user.db in this test's directory.
    setenv("TESSEL_REGISTRY_ROOT", registry.path().c_str(), 1);
    // Moves are noticed by the timer, so a short interval keeps the tests that wait for a second
    // report quick.
    discover.SetPollInterval(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    // Polling ends before the variable is unset and the directory removed; a pass running later
    // would look into other stores.
    discover.StopPolling();
    unsetenv("TESSEL_REGISTRY_ROOT");
  }

  // Destroyed after TearDown has run, so the stores are still there while polling is being
  // stopped.
  Tessel::Testing::TempDir registry;
  // The same object in every test of the fixture. StopPolling drops the watchers of one test
  // before the next begins.
  AutoDiscover& discover = AutoDiscover::Instance();
};

TEST(TestRegistryRoot, EveryTestProgramHasStoresOfItsOwn) {
  // Set before anything ran, the process-wide discovery included, and made
  // for this run alone.
  const char* root = getenv("TESSEL_REGISTRY_ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, Testing::ProgramRegistryRoot());
  // Searching backwards from position 0 can match only at 0, so this is a test for a prefix.
  EXPECT_EQ(Testing::ProgramRegistryRoot().rfind(
                (std::filesystem::temp_directory_path() / "tessel_test.").string(), 0),
            0u);
  auto self = Process::Current();
  // Called for its effect: once the instance exists, the program list under the root holds this
  // program's path as a value under its name, which the next line reads back.
  AutoDiscover::Instance();
  EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, kRoot, true).GetString(self->Name()), self->Path());
}

TEST(ProtocolTest, Texts) {
  const std::pair<Protocol, const char*> texts[] = {{Protocol::Custom, "CUSTOM"},
                                                    {Protocol::TesselRpc, "TESSEL_RPC"},
                                                    {Protocol::Http, "HTTP"},
                                                    {Protocol::Https, "HTTPS"}};
  for (const auto& [protocol, text] : texts) {
    EXPECT_EQ(ProtocolText(protocol), text);
    EXPECT_EQ(ProtocolFromText(text), protocol);
  }
  // None has no text of its own, and unknown text also reads as None. The lookup is
  // case-sensitive, so "http" is unknown while "HTTP" is not.
  EXPECT_EQ(ProtocolText(Protocol::None), "");
  EXPECT_EQ(ProtocolFromText("http"), Protocol::None);
  EXPECT_EQ(ProtocolFromText(""), Protocol::None);
}

TEST_F(AutoDiscoverTest, RegisterAnnouncesThisProcess) {
  ASSERT_TRUE(discover.Register("n1", 4321, Protocol::TesselRpc));
  ASSERT_TRUE(discover.Register("n0", 1234, Protocol::None));
  auto self = Process::Current();
  RegistryKey key(HKEY_LOCAL_MACHINE, kRoot + "n1", true);
  EXPECT_EQ(key.GetInt("pid"), static_cast<uint32_t>(self->Id()));
  EXPECT_EQ(key.GetInt("port"), 4321u);
  EXPECT_EQ(key.GetString("exe"), self->Name());
  EXPECT_EQ(key.GetString("protocol"), "TESSEL_RPC");
  // Without a protocol the value is left out, not stored empty.
  EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, kRoot + "n0", true).Exists("protocol"));

  Reports reports;
  discover.Discover("n0", reports.Callback());
  // The first pass runs on the caller's thread.
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"n0", 1234, Protocol::None}));
}

// A watcher hears of a node when it is first found and again when its announcement changes, not at
// each poll. The exact lists show that the second watcher's arrival did not make the first hear of
// port 1000 again.
TEST_F(AutoDiscoverTest, CallbacksFireOnceAndAgainWhenTheNodeMoves) {
  ASSERT_TRUE(discover.Register("node", 1000, Protocol::TesselRpc));
  Reports first, second;
  discover.Discover("node", first.Callback());
  ASSERT_TRUE(first.WaitFor(1));
  discover.Discover("node", second.Callback());
  ASSERT_TRUE(second.WaitFor(1));

  // Registering the same name again overwrites the port, and the next timer pass takes that as a
  // move for both watchers.
  ASSERT_TRUE(discover.Register("node", 2000, Protocol::TesselRpc));
  ASSERT_TRUE(first.WaitFor(2));
  ASSERT_TRUE(second.WaitFor(2));
  const Report moved{"node", 2000, Protocol::TesselRpc};
  EXPECT_THAT(first.Get(),
              ::testing::ElementsAre(Report{"node", 1000, Protocol::TesselRpc}, moved));
  EXPECT_THAT(second.Get(),
              ::testing::ElementsAre(Report{"node", 1000, Protocol::TesselRpc}, moved));
}

// A node counts only if its process id names a running process and that process runs the announced
// program. "dead" fails the first condition and "reused" the second, as its id belongs to this
// test program and not to "other-program".
TEST_F(AutoDiscoverTest, NodesOfDeadOrOtherProcessesAreNeverReported) {
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output inherited from the parent, which would
  // otherwise run or be printed twice.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);  // its id now names no process
  auto self = Process::Current();
  WriteNode(HKEY_LOCAL_MACHINE, "dead", static_cast<uint32_t>(child), 1, self->Name());
  WriteNode(HKEY_LOCAL_MACHINE, "reused", static_cast<uint32_t>(self->Id()), 2, "other-program");
  // An ".exe" suffix in the announcement does not count against a match with the program's name.
  WriteNode(HKEY_LOCAL_MACHINE, "written-on-windows", static_cast<uint32_t>(self->Id()), 3,
            self->Name() + ".exe");
  // Found although the machine store has no such node: both stores are searched.
  WriteNode(HKEY_CURRENT_USER, "user-only", static_cast<uint32_t>(self->Id()), 4, self->Name());

  Reports dead, reused, windows, user;
  discover.Discover("dead", dead.Callback());
  discover.Discover("reused", reused.Callback());
  discover.Discover("written-on-windows", windows.Callback());
  discover.Discover("user-only", user.Callback());
  ASSERT_TRUE(windows.WaitFor(1));
  ASSERT_TRUE(user.WaitFor(1));
  // Let the timer look at every node again: a moved node is reported by it.
  ASSERT_TRUE(discover.Register("written-on-windows", 5, Protocol::None));
  ASSERT_TRUE(windows.WaitFor(2));
  EXPECT_TRUE(dead.Get().empty());
  EXPECT_TRUE(reused.Get().empty());
}

TEST_F(AutoDiscoverTest, AMachineRegistryThatCannotBeWrittenFallsBackToTheUsers) {
  // A directory in the file's place makes the open fail for root as well, which permission bits
  // would not.
  std::filesystem::create_directory(registry / "machine.db");  // not a database
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(discover.Register("fallback", 77, Protocol::Http));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The announcement went to the user's store, and the Discover below finds it there without being
  // told where to look.
  EXPECT_EQ(RegistryKey(HKEY_CURRENT_USER, kRoot + "fallback", true).GetInt("port"), 77u);
  Reports reports;
  discover.Discover("fallback", reports.Callback());
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"fallback", 77, Protocol::Http}));
  // Not without a word: the store, and SQLite's reason.
  EXPECT_EQ(
      Count(log, "Cannot announce node fallback in HKEY_LOCAL_MACHINE\\" + kRoot + "fallback (" +
                     (registry / "machine.db").string() + ": unable to open database file)"),
      1u)
      << log;
  // The store that took the announcement is not mentioned, since only failures are logged.
  EXPECT_THAT(log, Not(HasSubstr("HKEY_CURRENT_USER")));
}

TEST_F(AutoDiscoverTest, WhenNoStoreCanBeWrittenEachFailureIsLogged) {
  std::filesystem::create_directory(registry / "machine.db");
  std::filesystem::create_directory(registry / "user.db");
  ::testing::internal::CaptureStderr();
  // Register returns false only here, where neither store could take the node; one store is enough
  // for success, as the test above shows.
  EXPECT_FALSE(discover.Register("nowhere", 1, Protocol::TesselRpc));
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* store : {"machine.db", "user.db"}) {
    EXPECT_EQ(Count(log, "(" + (registry / store).string() + ": unable to open database file)"), 1u)
        << log;
  }
}

// The second registration has to delete the old protocol value. If it merely wrote nothing, port
// 81 would be reported as Http.
TEST_F(AutoDiscoverTest, RegisteringWithoutAProtocolRemovesAnEarlierOne) {
  ASSERT_TRUE(discover.Register("switched", 80, Protocol::Http));
  ASSERT_TRUE(discover.Register("switched", 81, Protocol::None));
  EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, kRoot + "switched", true).Exists("protocol"));
  Reports reports;
  discover.Discover("switched", reports.Callback());
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"switched", 81, Protocol::None}));
}

// On Linux, the link to a running process's executable reads with " (deleted)" appended once
// another file has been renamed over it. The server still runs and must still match its announced
// name.
TEST_F(AutoDiscoverTest, AServerWhoseProgramWasReplacedOnDiskStillCounts) {
  Sleeper server(registry / "updated-prog", "updated-prog");
  // An update writes the new program beside the old and renames it over.
  Testing::WriteFile(registry / "updated-prog.new", "#!/bin/sh\n");
  // The rename puts a new file under the name and leaves the running one untouched; opening a
  // running program's file for writing would be refused.
  std::filesystem::rename(registry / "updated-prog.new", registry / "updated-prog");
  WriteNode(HKEY_LOCAL_MACHINE, "updated", server.Pid(), 5, "updated-prog");
  Reports reports;
  discover.Discover("updated", reports.Callback());
  EXPECT_THAT(reports.Get(), ::testing::ElementsAre(Report{"updated", 5, Protocol::None}));
}

TEST_F(AutoDiscoverTest, BrokenAnnouncementsAreIgnoredAndLoggedOnce) {
  const auto self = static_cast<uint32_t>(Process::Current()->Id());
  const std::string name = Process::Current()->Name();
  {
    RegistryKey noExe(HKEY_LOCAL_MACHINE, kRoot + "no-exe", false, false, false);
    noExe.SetInt("pid", self);
    noExe.SetInt("port", 1);
  }
  // 70000 is above 65535. Cut to 16 bits it would become 4464 and pass for a real port, so the
  // range has to be checked on the full value.
  WriteNode(HKEY_LOCAL_MACHINE, "port-too-big", self, 70000, name);
  WriteNode(HKEY_LOCAL_MACHINE, "port-zero", self, 0, name);
  {
    RegistryKey text(HKEY_LOCAL_MACHINE, kRoot + "port-as-text", false, false, false);
    text.SetInt("pid", self);
    // The digits are fine but the value is a string, and a port has to be stored as a number.
    text.SetString("port", "80");
    text.SetString("exe", name);
  }
  // Each node is paired with the reason expected after the colon of its log line.
  const std::pair<const char*, const char*> broken[] = {
      {"no-exe", "it has no \"exe\" value naming its program"},
      {"port-too-big", "its port 70000 is no port number"},
      {"port-zero", "its port 0 is no port number"},
      {"port-as-text", "it has no \"port\" DWORD value"},
  };
  ::testing::internal::CaptureStderr();
  // One collector serves all four nodes, because none of them may be reported.
  Reports reports;
  for (const auto& [node, reason] : broken) discover.Discover(node, reports.Callback());
  // A node that moves twice proves two more polls over all of them.
  Reports moving;
  ASSERT_TRUE(discover.Register("moving", 1, Protocol::None));
  discover.Discover("moving", moving.Callback());
  // The port doubles as the number of reports expected: Discover brought the first with port 1, so
  // port 2 comes with the second and port 3 with the third.
  for (uint16_t port : {2, 3}) {
    ASSERT_TRUE(discover.Register("moving", port, Protocol::None));
    ASSERT_TRUE(moving.WaitFor(port));
  }
  // Capturing ends only after those polls, so a warning repeated by the timer would raise the
  // counts below above 1.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reports.Get().empty());
  for (const auto& [node, reason] : broken) {
    EXPECT_EQ(Count(log, std::string("Ignoring node ") + node + " in HKEY_LOCAL_MACHINE\\" + kRoot +
                             node + ": " + reason),
              1u)
        << log;
  }
}

TEST_F(AutoDiscoverTest, TheProgramListIsWrittenOnlyWhenItChanges) {
  EXPECT_EQ(ListProgram(HKEY_LOCAL_MACHINE, "prog", "/opt/a/prog"), ListResult::Written);
  // The same path again causes no write; a different one, as in the next line, replaces the old
  // value.
  EXPECT_EQ(ListProgram(HKEY_LOCAL_MACHINE, "prog", "/opt/a/prog"), ListResult::Unchanged);
  EXPECT_EQ(ListProgram(HKEY_LOCAL_MACHINE, "prog", "/opt/b/prog"), ListResult::Written);
  EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, kRoot, true).GetString("prog"), "/opt/b/prog");
  // The user's store has not been opened by this test so far, so the directory can take its place
  // and the write fails.
  std::filesystem::create_directory(registry / "user.db");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ListProgram(HKEY_CURRENT_USER, "prog", "/opt/b/prog"), ListResult::Failed);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Cannot list prog in HKEY_CURRENT_USER\\" + kRoot + " (" +
                        (registry / "user.db").string() + ": unable to open database file)"));
}

// Run by the next test as another user: reports which of the nodes named in
// TESSEL_DISCOVERY_NODES it finds alive, one "alive <node>" line each.
TEST(DiscoveryHelper, ReportsTheNodesItFindsAlive) {
  // A plain test, not one of the fixture, whose SetUp would point the registry at an empty
  // directory instead of the one handed over. In a normal run the variable is unset and the test
  // is skipped.
  const char* nodes = getenv("TESSEL_DISCOVERY_NODES");
  if (!nodes) GTEST_SKIP() << "a helper of another test";
  std::istringstream list(nodes);
  for (std::string node; std::getline(list, node, ',');) {
    // Discover makes its first pass on this thread, so nodes that are alive have been printed when
    // it returns and nothing needs waiting for.
    AutoDiscover::Instance().Discover(node, [](const std::string& found, uint16_t, Protocol) {
      std::printf("alive %s\n", found.c_str());
    });
  }
  // Standard output is a pipe here and therefore fully buffered, so the lines are pushed out at
  // once.
  std::fflush(stdout);
}

TEST_F(AutoDiscoverTest, AnotherUsersServerIsJudgedByWhatCanBeRead) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // Servers of this user, seen from another: their executables cannot be
  // looked at, their command names can. The one started under another
  // argv[0] runs the announced program; the one whose argv[0] claims it
  // does not.
  std::filesystem::permissions(registry.path(), std::filesystem::perms(0755));
  // Linux takes a process's command name from the file that was executed, not from argv[0], and
  // keeps 15 characters of it. "announced-prog" has 14 and so survives whole.
  Sleeper real(registry / "announced-prog", "someone-else");
  Sleeper forged(registry / "other-prog", "announced-prog");
  WriteNode(HKEY_LOCAL_MACHINE, "real", real.Pid(), 10, "announced-prog");
  WriteNode(HKEY_LOCAL_MACHINE, "forged", forged.Pid(), 11, "announced-prog");

  // Everything the child needs is prepared before the fork. The child of a process with several
  // threads should allocate nothing before its execve, as another thread may have held a lock.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
  // A sanitizer's suppressions file must be readable by that user too.
  for (std::string& variable : variables) {
    const std::string key = "suppressions=";
    // With "TSAN_OPTIONS=suppressions=/a/b:x=1" the key is found at 13, the path starts at 26 and
    // the colon is at 30, so four characters are replaced.
    const size_t at =
        variable.rfind("TSAN_OPTIONS=", 0) == 0 ? variable.find(key) : std::string::npos;
    if (at == std::string::npos) continue;
    const size_t from = at + key.size(), to = variable.find(':', from);
    const std::string copy = (registry / "tsan.supp").string();
    // Copied while the variable still holds the original path. If the path is the last option
    // there is no colon, and the huge length this gives is clipped to the end of the string.
    std::filesystem::copy_file(variable.substr(from, to - from), copy);
    variable.replace(from, to == std::string::npos ? std::string::npos : to - from, copy);
  }
  // Hands this test's directory to the helper, which would otherwise get fresh stores of its own
  // like every test program.
  variables.push_back(std::string(Testing::kGivenRegistryRoot) + "=" + registry.path().string());
  variables.push_back("TESSEL_DISCOVERY_NODES=real,forged");
  // These pointers lead into the strings of variables, so nothing may be added to or changed in
  // that vector from here on.
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // A copy the other user can reach, wherever the build tree lies.
  std::string program = (registry / "discovery-helper").string();
  std::filesystem::copy_file(Process::Current()->Path(), program);
  std::string filter = "--gtest_filter=DiscoveryHelper.*";
  char* argv[] = {program.data(), filter.data(), nullptr};
  int out[2];
  // Both ends close at execve, but the copy made by dup2 as descriptor 1 does not inherit the
  // flag. The helper's output is then the only write end it holds.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t nogroup = 65534;
    // Groups go first and the user id last, since a process that is no longer root may not change
    // its groups. Setting the real, effective and saved ids leaves no way back to root.
    if (setgroups(1, &nogroup) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0 || dup2(out[1], 1) != 1) {
      _exit(126);
    }
    // It returns only on failure. Status 127 then means the helper could not be started, 126 that
    // the user could not be changed.
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  // As long as the parent held a write end itself, the read below would never see the end of the
  // output.
  close(out[1]);
  std::string printed;
  char buffer[4096];
  // The pipe is drained before the child is waited for; a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
  EXPECT_THAT(printed, HasSubstr("alive real\n"));
  EXPECT_THAT(printed, Not(HasSubstr("alive forged")));
}

TEST_F(AutoDiscoverTest, StopPollingForgetsEveryWatcher) {
  ASSERT_TRUE(discover.Register("watched", 10, Protocol::None));
  Reports reports;
  discover.Discover("watched", reports.Callback());
  ASSERT_TRUE(reports.WaitFor(1));
  discover.StopPolling();
  // Linux keeps 15 characters of a thread's name, hence the cut-off word. The count is 0 directly
  // after the call, so StopPolling returns only when the thread has gone.
  EXPECT_EQ(Tessel::Testing::ThreadsNamed("RPC-AutoDiscove"), 0);
  Reports later;
  // Discover works again after a stop and restarts the timer: the second report to this watcher
  // can only come from a poll.
  discover.Discover("watched", later.Callback());
  ASSERT_TRUE(discover.Register("watched", 11, Protocol::None));
  ASSERT_TRUE(later.WaitFor(2));
  // The first watcher did not hear of the move to port 11.
  EXPECT_EQ(reports.Get().size(), 1u);
}

}  // namespace
}  // namespace Tessel::Rpc
