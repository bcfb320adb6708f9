// tessel-reg as an operator runs it: a real process against a temporary store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tessel/foundation/system/registry_key.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {
namespace {

using Testing::ChildResult;
using ::testing::HasSubstr;

// Runs the tessel-reg program as a child process against a temporary store and checks its exit
// code, its output and what was stored. Most tests write through one side and read through the
// other, the command line on one and RegistryKey inside the test process on the other, so both
// must find the same store. The environment variable set for each test steers RegistryKey, while
// root_ steers the child. HKLM keys live in machine.db and HKCU keys in user.db under that root,
// which is why some tests look at those files directly.
class TesselRegTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TESSEL_REGISTRY_ROOT", store_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TESSEL_REGISTRY_ROOT"); }

  // Passes root_ on every run, so a test can send the child to another root while RegistryKey in
  // this process stays on store_.
  ChildResult Reg(const std::vector<std::string>& args) {
    return Testing::RunChild(TESSEL_REG_PATH, args, {{"TESSEL_REGISTRY_ROOT", root_}});
  }
  // Runs and expects success with nothing on stderr; what it printed.
  std::string Ok(const std::vector<std::string>& args) {
    // EXPECT does not stop the test, so the output is returned even after a failed run and later
    // checks still report.
    ChildResult r = Reg(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  Testing::TempDir store_;
  // Initialised from store_, so it must stay declared after it.
  std::string root_ = store_.path().string();
};

TEST_F(TesselRegTest, AddedValuesReadBackAsTheProgramsSeeThem) {
  Ok({"add", "HKLM\\SOFTWARE\\corvid\\SSDUpdate", "/v", "InstallPath", "/d", "/opt/ssd update"});
  // Command, root, switches and type are all accepted in either case, and a trailing backslash on
  // the key is ignored. Hex data is parsed too: 0x1F90 is 4096 + 3840 + 144 = 8080.
  Ok({"ADD", "hklm\\SOFTWARE\\corvid\\SSDUpdate\\", "/V", "Port", "/T", "reg_dword", "/D",
      "0x1F90"});
  // 4294967295 is 2^32 - 1, the largest REG_DWORD; the bad input test checks that one more is
  // refused.
  Ok({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\corvid\\SSDUpdate", "/v", "Count", "/t", "REG_DWORD",
      "/d", "4294967295", "/f"});
  Ok({"add", "HKCU\\SOFTWARE\\corvid", "/v", "Name", "/d", "固件"});

  RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\corvid\\SSDUpdate", true);
  EXPECT_EQ(key.GetString("InstallPath"), "/opt/ssd update");
  EXPECT_EQ(key.GetInt("Port"), 8080u);
  EXPECT_EQ(key.GetInt("Count"), 4294967295u);
  EXPECT_EQ(RegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\corvid", true).GetString("Name"), "固件");

  // A value added again is replaced.
  Ok({"add", "HKLM\\SOFTWARE\\corvid\\SSDUpdate", "/v", "installpath", "/d", "/srv"});
  // The handle was opened before the other process replaced the value, so it must read the store
  // afresh. The new spelling installpath must also hit the existing InstallPath.
  EXPECT_EQ(key.GetString("InstallPath"), "/srv");
}

TEST_F(TesselRegTest, QueryShowsValuesThenSubKeysAsFullPaths) {
  // What discovery announces, written by the framework itself.
  RegistryKey node(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\updater", false, false, false);
  // Written as pid, port, exe but expected back as exe, pid, port, so the listing is ordered by
  // name. Numbers print in hex: 4242 is 0x1092 and 50051 is 0xc383.
  node.SetInt("pid", 4242);
  node.SetInt("port", 50051);
  node.SetString("exe", "SSDUpdate");
  RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\other", false).SetInt("port", 1);
  RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc", false).SetString("", "nodes");

  EXPECT_EQ(Ok({"query", "HKLM\\Software\\Tessel\\Rpc\\updater"}),
            "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\\updater\n"
            "    exe    REG_SZ    SSDUpdate\n"
            "    pid    REG_DWORD    0x1092\n"
            "    port    REG_DWORD    0xc383\n");
  // Sub-keys are listed by path only, without their own values, after a blank line. That line is
  // absent above, where the key has no sub-keys.
  EXPECT_EQ(Ok({"query", "HKLM\\Software\\Tessel\\Rpc"}),
            "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\n"
            "    (Default)    REG_SZ    nodes\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\\other\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\\updater\n");
  // The name is printed as typed on the command line, PORT, although it was stored as port.
  EXPECT_EQ(Ok({"query", "HKLM\\Software\\Tessel\\Rpc\\updater", "/v", "PORT"}),
            "HKEY_LOCAL_MACHINE\\Software\\Tessel\\Rpc\\updater\n"
            "    PORT    REG_DWORD    0xc383\n");
}

TEST_F(TesselRegTest, DeleteRemovesAValueOrAWholeKey) {
  // Adding to Sub first also brings X into being, so X has both a sub-key and values when the
  // deletes run.
  Ok({"add", "HKLM\\SOFTWARE\\X\\Sub", "/v", "a", "/d", "1"});
  Ok({"add", "HKLM\\SOFTWARE\\X", "/v", "b", "/d", "2"});
  Ok({"add", "HKLM\\SOFTWARE\\X", "/v", "c", "/d", "3"});
  Ok({"delete", "HKLM\\SOFTWARE\\X", "/v", "b"});
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE\\X"}),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n"
            "    c    REG_SZ    3\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Sub\n");
  // Without /v the key itself goes, along with Sub and the remaining value c; the parent SOFTWARE
  // stays and lists nothing.
  Ok({"delete", "HKLM\\SOFTWARE\\X", "/f"});
  EXPECT_EQ(Ok({"query", "HKLM\\SOFTWARE"}), "HKEY_LOCAL_MACHINE\\SOFTWARE\n");
}

// Bad input: status 1, one line on stderr, nothing on stdout, store untouched.
TEST_F(TesselRegTest, BadInputIsOneLineAndChangesNothing) {
  Ok({"add", "HKLM\\SOFTWARE\\X", "/v", "keep", "/d", "1"});
  // A plain file cannot have children, so a root beneath it can never be created or opened. The
  // last case uses this to provoke SQLite's code 14.
  Testing::WriteFile(store_ / "not-a-dir", "");
  struct Case {
    std::vector<std::string> args;
    const char* error;
    std::string root = "";
  } cases[] = {
      {{}, "no command"},
      {{"list", "HKLM\\SOFTWARE"}, "unknown command list"},
      {{"add", "HKXX\\SOFTWARE\\X", "/v", "n", "/d", "1"}, "unknown root in HKXX\\SOFTWARE\\X"},
      {{"add", "SOFTWARE\\X", "/v", "n", "/d", "1"}, "unknown root"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n"}, "add needs /d DATA"},
      {{"add", "HKLM\\SOFTWARE\\X", "/d", "1"}, "add needs /v NAME"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/d"}, "/d needs a value"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "12ab"},
       "REG_DWORD data is not a number: 12ab"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "-1"}, "not a number"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296"},
       "out of range"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_BINARY", "/d", "00"},
       "unsupported type REG_BINARY"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/v", "m", "/d", "1"}, "/v given twice"},
      {{"add", "HKLM\\SOFTWARE\\X", "HKLM\\Y", "/v", "n", "/d", "1"}, "more than one KEY"},
      {{"query", "HKLM\\SOFTWARE\\X", "/x"}, "unknown switch /x"},
      {{"query", "HKLM\\SOFTWARE\\X", "/d", "1"}, "/t and /d belong to add"},
      {{"query", "/v", "keep"}, "missing KEY"},
      {{"query", "HKLM\\SOFTWARE\\Missing"},
       "Cannot open registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"},
      {{"query", "HKLM\\SOFTWARE\\X", "/v", "gone"},
       "no such value: HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\gone"},
      {{"delete", "HKLM\\SOFTWARE\\X", "/v", "gone"}, "no such value"},
      {{"delete", "HKLM\\SOFTWARE\\Missing"}, "Cannot open registry key"},
      {{"delete", "HKLM"}, "cannot delete the root HKEY_LOCAL_MACHINE"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/d", "1"},
       "Cannot open registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\X (SQLite result code 14)",
       store_.File("not-a-dir/sub")},
  };
  // SQLite in write-ahead mode puts commits in the -wal file before they reach the main one, so
  // comparing machine.db alone could miss a write.
  auto snapshot = [&] {
    return Testing::ReadFile(store_ / "machine.db") + Testing::ReadFile(store_ / "machine.db-wal");
  };
  std::string before = snapshot();
  for (const Case& c : cases) {
    // Set again on each pass, so one case's special root does not carry over to the next.
    root_ = c.root.empty() ? store_.path().string() : c.root;
    ChildResult r = Reg(c.args);
    // Labels a failure with the first and last argument, such as "query gone". The empty case is
    // split off because back() on an empty vector is undefined.
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(store_ / "user.db"));
  EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", true).GetString("keep"), "1");
}

// Names and data are whatever a program wrote; printed raw, a newline would
// forge a value or sub-key line and an escape sequence would reach the
// terminal.
TEST_F(TesselRegTest, HostileNamesAndDataPrintEscaped) {
  RegistryKey evil(HKEY_LOCAL_MACHINE, "SOFTWARE\\Evil", false);
  // The literal is broken after \x7f because a hex escape takes every hex digit that follows, and
  // the f of "fine" would join it. The bytes \xc2\x9b are the UTF-8 form of a control character,
  // so they must be escaped while 固件 passes through unchanged.
  evil.SetString("v\n    forged    REG_SZ    x",
                 "\x1b]0;title\x07\x1b[2J\xc2\x9b\x7f"
                 "fine 固件");
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Evil\\a\r\nHKEY_LOCAL_MACHINE\xff", false)
      .SetInt("n", 1);
  const std::string out = Ok({"query", "HKLM\\SOFTWARE\\Evil"});
  EXPECT_EQ(out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil\n"
            "    v\\x0a    forged    REG_SZ    x    REG_SZ    "
            "\\x1b]0;title\\x07\\x1b[2J\\xc2\\x9b\\x7ffine 固件\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil\\a\\x0d\\x0a"
            "HKEY_LOCAL_MACHINE\\xff\n");
  // A key named on the command line is shown the same way, also in errors.
  ChildResult r = Reg({"query", "HKLM\\SOFTWARE\\\x1b[2J"});
  EXPECT_EQ(r.exitCode, 1);
  // In the output this is two backslashes: the path separator, then the one that begins the escape
  // \x1b.
  EXPECT_THAT(r.err, HasSubstr("SOFTWARE\\\\x1b[2J"));
  for (const std::string& text : {out, r.err}) {
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) {
                              // The cast matters where char is signed: the bytes of 固件 would be
                              // negative and count as below 0x20.
                              return (static_cast<unsigned char>(c) < 0x20 && c != '\n') ||
                                     c == 0x7f;
                            }),
              0)
        << text;
  }
}

// Paths beyond Windows' limits are refused at once with one line, before
// the store is opened.
TEST_F(TesselRegTest, KeysBeyondTheLimitsAreRefusedInOneLine) {
  // SOFTWARE plus 20000 sub-keys makes the 20001 levels in the expected error; the root is not
  // counted.
  std::string deep = "HKLM\\SOFTWARE";
  for (int i = 0; i < 20000; ++i) deep += "\\k";
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"add", deep, "/v", "n", "/d", "1"},
       "registry key path has 20001 levels; at most 512 are allowed"},
      {{"query", deep}, "at most 512"},
      {{"add", "HKLM\\SOFTWARE\\" + std::string(256, 'k'), "/v", "n", "/d", "1"},
       "has 256 characters; at most 255 are allowed"},
      {{"add", "HKLM\\SOFTWARE", "/v", std::string(16384, 'v'), "/d", "1"},
       "registry value name \"vvvv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ChildResult r = Reg(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // The key path alone is over 40000 characters, so this holds only if the message shortens what
    // it quotes.
    EXPECT_LT(r.err.size(), 200u);
  }
  // Shows that the refusal came first, since opening the store for the adds would have created the
  // file.
  EXPECT_FALSE(std::filesystem::exists(store_ / "machine.db"));
}

TEST_F(TesselRegTest, CorruptStoreIsReportedWithItsCode) {
  // These bytes lack SQLite's file header, which gives code 26. An empty file would not do, as
  // SQLite takes that for a new database.
  Testing::WriteFile(store_ / "user.db", std::string(4096, 'x'));
  ChildResult r = Reg({"query", "HKCU\\SOFTWARE"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("(SQLite result code 26)"));
}

TEST_F(TesselRegTest, TwoWritersAtOnceBothLand) {
  constexpr int kPerWriter = 12;
  // Each thread fills its own vector and only reads root_, so no lock is needed here; the
  // contention is between the child processes on one database.
  auto writer = [&](const std::string& prefix, std::vector<ChildResult>& results) {
    for (int i = 0; i < kPerWriter; ++i) {
      results.push_back(Reg({"add", "HKLM\\SOFTWARE\\Shared", "/v", prefix + std::to_string(i),
                             "/t", "REG_DWORD", "/d", std::to_string(i)}));
    }
  };
  std::vector<ChildResult> a, b;
  // std::thread copies its arguments, so std::ref is needed to make the results land in a.
  std::thread first(writer, "a", std::ref(a));
  std::thread second(writer, "b", std::ref(b));
  first.join();
  second.join();
  for (const auto* results : {&a, &b}) {
    for (const ChildResult& r : *results) EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", true);
  std::vector<std::string> names;
  key.ValueNames(names);
  // The prefixes keep the names apart, a0 to a11 and b0 to b11, so a lost write would leave fewer
  // than 24.
  EXPECT_EQ(names.size(), 2u * kPerWriter);
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_EQ(key.GetInt("a" + std::to_string(i)), static_cast<uint32_t>(i));
    EXPECT_EQ(key.GetInt("b" + std::to_string(i)), static_cast<uint32_t>(i));
  }
}

}  // namespace
}  // namespace Tessel
