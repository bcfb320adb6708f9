/*
 * Runs RegistryKey against SQLite stores in a directory of the test's own, which the fixture names
 * in TESSEL_REGISTRY_ROOT. Machine keys land in machine.db and user keys in user.db. Most checks
 * write through one key object and read through another, so that the answer comes from the store;
 * raw SQL and junk files supply the states the class does not write itself. The later tests fork,
 * to see file modes, log size, another user's rights and concurrent writers. A child can report
 * only by its exit status, which the parent collects and checks.
 */
#include "tessel/foundation/system/registry_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tessel/foundation/exception.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each one starts with a new directory and no
// stores from the test before.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TESSEL_REGISTRY_ROOT", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TESSEL_REGISTRY_ROOT"); }

  // Writes straight into a store, for value types the key class never writes.
  void Sql(const std::string& db, const std::string& sql) {
    // A failed ASSERT returns from this helper only, and the calling test carries on.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / db).c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // On success the pointer is still null, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(handle);
  }

  Testing::TempDir dir_;
};

TEST_F(RegistryTest, WriteableKeyIsCreatedOnFirstUseAndReadBack) {
  {
    // The third argument is false for a key that may write and true for one that only reads. The
    // inner scope destroys the writer before the reads below.
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\App", false);
    // The last four bytes are one character outside the 16-bit range, so in the UTF-16 the store
    // uses it takes a surrogate pair, and both halves must survive the round trip.
    key.SetString("Name", "固件 \xF0\x9F\x98\x80");
    key.SetInt("Port", 8080);
    key.SetString("Empty", "");
  }
  RegistryKey reader(HKEY_LOCAL_MACHINE, "software\\tessel\\APP", true);  // case-insensitive
  EXPECT_EQ(reader.GetString("name"), "固件 \xF0\x9F\x98\x80");
  EXPECT_EQ(reader.GetInt("Port"), 8080u);
  // An empty string is a value of its own; a missing one would throw NotFoundException.
  EXPECT_EQ(reader.GetString("Empty"), "");
  EXPECT_TRUE(reader.Exists("Port"));
  EXPECT_FALSE(reader.Exists("Missing"));

  RegistryKey user(HKEY_CURRENT_USER, "SOFTWARE\\Tessel\\App", true);
  EXPECT_FALSE(user.Exists("Port"));  // the user store is separate
}

TEST_F(RegistryTest, MissingKeysAndValues) {
  // Constructing a reader on a missing key does not throw. Exists answers false, and the first
  // read throws with the key's path.
  RegistryKey missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", true);
  EXPECT_FALSE(missing.Exists("x"));
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { missing.GetString("x"); }),
            "Cannot open registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing");

  RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false);
  key.SetString("Text", "t");
  // A value of the wrong type is reported just like an absent one, with the same exception and the
  // full path to the value.
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { key.GetInt("Text"); }),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Text");
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { key.GetString("Nope"); }),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Nope");

  // These two roots have no store behind them. A read then fails as not found, while a write fails
  // as a system error.
  RegistryKey noStore(HKEY_USERS, "S", true);
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { noStore.GetInt("v"); }),
            "Cannot open registry key: HKEY_USERS\\S");
  RegistryKey noStoreWrite(HKEY_CLASSES_ROOT, "S", false);
  EXPECT_EQ(Testing::MessageOf<SystemException>([&] { noStoreWrite.SetInt("v", 1); }),
            "Cannot open registry key: HKEY_CLASSES_ROOT\\S");
}

TEST_F(RegistryTest, ValueTypesAsWindowsStoresThem) {
  RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false);
  // This write creates machine.db and its tables, which the INSERT statements below rely on.
  key.SetInt("Seed", 0);
  // 'A' as UTF-16LE with terminator; "%PATH%" expandable; a multi-string.
  Sql("machine.db",
      "INSERT INTO vals VALUES('SOFTWARE\\X','Link',6,x'41000000');"
      "INSERT INTO vals VALUES('SOFTWARE\\X','Expand',2,x'2500500041005400480025000000');"
      "INSERT INTO vals VALUES('SOFTWARE\\X','Name',7,x'6100000062000000000000');"
      "INSERT INTO vals VALUES('SOFTWARE\\X','Big',5,x'00000001');"
      "INSERT INTO vals VALUES('SOFTWARE\\X','Wide',4,x'0102030405');");
  // The bytes 41 00 are the letter A and 00 00 is the terminator, which must not end up in the
  // result.
  EXPECT_EQ(key.GetString("Link"), "A");
  EXPECT_EQ(key.GetString("Expand"), "%PATH%");  // never expanded
  // A multi-string is refused as a whole; its first part is not returned in its place.
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { key.GetString("Name"); }),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\Name");
  // The stored bytes are 00 00 00 01. Read with the lowest byte first they give 0x01000000;
  // swapping them as the big-endian type suggests would give 1.
  EXPECT_EQ(key.GetInt("Big"), 0x01000000u);  // the stored bytes, unswapped
  // Five bytes do not fit a 32-bit number, and the read throws instead of cutting them down to
  // four.
  EXPECT_THROW(key.GetInt("Wide"), NotFoundException);
  // The byte FF occurs nowhere in valid UTF-8, so the text cannot be converted for storage.
  EXPECT_THROW(key.SetString("Bad", "\xFF"), SystemException);
}

TEST_F(RegistryTest, SubKeysListsDirectChildrenInNameOrder) {
  // Alpha is never written itself and exists only as the parent of deep. It must be listed all the
  // same, and deep must not be.
  for (const char* path : {"SOFTWARE\\P\\beta", "SOFTWARE\\P\\Alpha\\deep", "SOFTWARE\\P\\gamma"}) {
    RegistryKey(HKEY_CURRENT_USER, path, false).SetInt("v", 1);
  }
  // Leading, doubled and trailing backslashes drop out, so this names SOFTWARE\P.
  RegistryKey parent(HKEY_CURRENT_USER, "\\SOFTWARE\\\\P\\", true);
  std::vector<std::string> keys{"existing"};
  parent.SubKeys(keys);
  // The entry already in the vector stays in front: SubKeys appends and does not clear.
  EXPECT_EQ(keys, (std::vector<std::string>{"existing", "Alpha", "beta", "gamma"}));
}

TEST_F(RegistryTest, VolatileKeysVanishAfterReboot) {
  // The longer argument list makes this key volatile. Its row in the store then carries a boot
  // mark, which is null for persistent keys.
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc\\node", false, false, false)
      .SetInt("port", 9000);
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Keep", false).SetInt("v", 1);
  EXPECT_TRUE(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc\\node", true).Exists("port"));

  // A persistent key may not live under a volatile one.
  RegistryKey child(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc\\node\\child", false);
  // The constructor accepts the path; the refusal comes with the first write.
  EXPECT_THROW(child.SetInt("v", 1), SystemException);

  // Stands in for a reboot: with a foreign boot mark the volatile rows count as gone, while the
  // persistent ones have no mark and are not touched.
  Sql("machine.db", "UPDATE keys SET boot = 'an-earlier-boot' WHERE boot IS NOT NULL");
  EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc\\node", true).Exists("port"));
  std::vector<std::string> keys;
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc", true).SubKeys(keys);
  EXPECT_TRUE(keys.empty());  // the ancestors it needed stay, empty
  // Writing again starts the key afresh, without the old values.
  RegistryKey again(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tessel\\Rpc\\node", false, false, false);
  again.SetInt("other", 1);
  // The old row and its port are still in the file until the key is written again, so reusing the
  // row as it is would bring 9000 back.
  EXPECT_FALSE(again.Exists("port"));
}

TEST_F(RegistryTest, CorruptStoreRaisesThePartsExceptions) {
  // Plain x characters lack the header SQLite expects, so the file is not taken for a database.
  std::ofstream(dir_ / "machine.db") << std::string(4096, 'x');
  RegistryKey reader(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", true);
  // Reading reports the damage as not found and Exists as false; only the write raises a system
  // error.
  EXPECT_THROW(reader.GetString("v"), NotFoundException);
  EXPECT_FALSE(reader.Exists("v"));
  RegistryKey writer(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false);
  EXPECT_THROW(writer.SetString("v", "x"), SystemException);
}

// An operator tells a busy, read-only or corrupt store apart by the code.
TEST_F(RegistryTest, StoreFailuresCarrySqlitesResultCode) {
  // Returns the code of the exception that f throws. If nothing is thrown it records a failure,
  // and the -1 makes the caller's comparison fail too.
  auto codeOf = [](auto&& f) -> int32_t {
    try {
      f();
    } catch (const FrameworkException& e) {
      return e.Code();
    }
    ADD_FAILURE() << "nothing thrown";
    return -1;
  };
  // A healthy store without the key is no store failure.
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false).SetInt("v", 1);
  // An absent key and an absent value both carry code 0, which keeps them apart from a store that
  // cannot be read, although all three throw NotFoundException on reading.
  EXPECT_EQ(codeOf([] { RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Y", true).GetInt("v"); }), 0);
  EXPECT_EQ(codeOf([] { RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", true).GetInt("w"); }), 0);

  Testing::WriteFile(dir_ / "user.db", std::string(4096, 'x'));
  EXPECT_EQ(codeOf([] { RegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\X", true).GetInt("v"); }),
            SQLITE_NOTADB);
  EXPECT_EQ(codeOf([] { RegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\X", false).SetInt("v", 1); }),
            SQLITE_NOTADB);

  // A store whose directory cannot be made, root or not.
  setenv("TESSEL_REGISTRY_ROOT", (dir_ / "user.db" / "sub").c_str(), 1);
  // user.db is a plain file, so no directory can be made below it whatever the permissions are.
  EXPECT_EQ(codeOf([] { RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false).SetInt("v", 1); }),
            SQLITE_CANTOPEN);

  // The code as an error: the store's text and, where there is one, the
  // portable meaning.
  EXPECT_EQ(RegistryError(SQLITE_NOTADB).message(), sqlite3_errstr(SQLITE_NOTADB));
  // This is an extended code, 1032, whose low byte 8 is SQLITE_READONLY; the portable meaning has
  // to be found from that primary code.
  EXPECT_EQ(RegistryError(SQLITE_READONLY_DBMOVED), std::errc::read_only_file_system);
  EXPECT_EQ(RegistryError(SQLITE_BUSY), std::errc::device_or_resource_busy);
  // Code 0 must convert to false, as success does for any error code.
  EXPECT_FALSE(RegistryError(0));
}

TEST_F(RegistryTest, ValuesAreListedTypedAndRemoved) {
  RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", false);
  key.SetString("b", "text");
  key.SetInt("A", 0x01020304);
  key.SetString("c", "");
  std::vector<std::string> names{"existing"};
  key.ValueNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"existing", "A", "b", "c"}));
  EXPECT_EQ(key.GetType("a"), kRegDword);
  EXPECT_EQ(key.GetType("B"), kRegSz);
  // Numbers are stored lowest byte first, so 0x01020304 comes back as 04 03 02 01.
  EXPECT_EQ(key.GetBinary("A"), std::string("\x04\x03\x02\x01", 4));
  // Four letters and a terminator at two bytes each make 10. The length is passed because the
  // string would otherwise end at the first zero byte.
  EXPECT_EQ(key.GetBinary("b"), std::string("t\0e\0x\0t\0\0\0", 10));
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { key.GetType("none"); }),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\none");

  // The value was written as b; deleting ignores case just as reading does.
  key.DeleteValue("B");
  EXPECT_FALSE(key.Exists("b"));
  EXPECT_TRUE(key.Exists("A"));
  EXPECT_EQ(Testing::MessageOf<NotFoundException>([&] { key.DeleteValue("b"); }),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\b");
  RegistryKey reader(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", true);
  EXPECT_THROW(reader.DeleteValue("A"), InvalidArgumentException);
  // The refusal must come before anything is removed.
  EXPECT_TRUE(reader.Exists("A"));
}

TEST_F(RegistryTest, DeletingAKeyTakesEverythingBelowIt) {
  // kk and k2 begin with the same letter as the key to be deleted but are its siblings. Deleting
  // by bare text prefix would take them along.
  for (const char* path :
       {"SOFTWARE\\D\\k", "SOFTWARE\\D\\k\\sub\\deep", "SOFTWARE\\D\\kk", "SOFTWARE\\D\\k2"}) {
    RegistryKey(HKEY_LOCAL_MACHINE, path, false).SetInt("v", 1);
  }
  RegistryKey(HKEY_LOCAL_MACHINE, "software\\d\\K", false).DeleteKey();
  std::vector<std::string> keys;
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\D", true).SubKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "kk"}));
  // Their values went with them: re-created, the keys start empty.
  RegistryKey again(HKEY_LOCAL_MACHINE, "SOFTWARE\\D\\k\\sub\\deep", false);
  // Writing the deepest key also brings back k and sub above it, so the check on k further down
  // reads a key that exists again but has lost its value.
  again.SetInt("w", 2);
  std::vector<std::string> names;
  again.ValueNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"w"});
  EXPECT_FALSE(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\D\\k", true).Exists("v"));
  EXPECT_TRUE(RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\D\\kk", true).Exists("v"));

  EXPECT_EQ(Testing::MessageOf<NotFoundException>(
                [] { RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone", false).DeleteKey(); }),
            "Cannot open registry key: HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone");
  // An empty path means the root of the store, which cannot be deleted.
  EXPECT_THROW(RegistryKey(HKEY_LOCAL_MACHINE, "", false).DeleteKey(), InvalidArgumentException);
  // Removing from a store that does not exist does not create it.
  EXPECT_THROW(RegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\D", false).DeleteKey(), NotFoundException);
  EXPECT_FALSE(fs::exists(dir_ / "user.db"));
}

TEST_F(RegistryTest, StoresKeepOtherUsersFromWriting) {
  // The key objects are temporaries and are gone by the end of each line, yet the log and index
  // files must still be there to be examined. By default SQLite removes them when the last
  // connection closes.
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false).SetInt("v", 1);
  RegistryKey(HKEY_CURRENT_USER, "SOFTWARE\\X", false).SetInt("v", 1);
  // The WAL holds the live data, so it and its index are as private as the
  // database.
  const struct {
    const char* file;
    mode_t mode;
  } cases[] = {
      {"machine.db", 0644}, {"machine.db-wal", 0644}, {"machine.db-shm", 0644},
      {"user.db", 0600},    {"user.db-wal", 0600},    {"user.db-shm", 0600},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ / c.file).c_str(), &st), 0) << c.file;
    // The mask drops the file type bits, leaving the permissions alone to be compared.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.file;
  }
}

// Windows' own limits on names, counted in UTF-16 units as there.
TEST_F(RegistryTest, NamesBeyondWindowsLimitsAreRefused) {
  // SOFTWARE counts as the first level, hence the loop from 1: path(3, "k") gives SOFTWARE\k\k.
  auto path = [](size_t levels, const std::string& name) {
    std::string p = "SOFTWARE";
    for (size_t i = 1; i < levels; ++i) p += "\\" + name;
    return p;
  };
  // This name has exactly the allowed 255 characters, so a limit counted in bytes would wrongly
  // refuse it; the x added in a later case makes it 256.
  std::string cjk;
  for (int i = 0; i < 255; ++i) cjk += "固";  // 765 bytes, 255 characters
  struct Case {
    std::string key;
    std::string value;
    const char* refusal;  // null: allowed
  } cases[] = {
      {path(512, "k"), "v", nullptr},
      {path(513, "k"), "v", "registry key path has 513 levels; at most 512 are allowed"},
      {path(2, std::string(255, 'k')), "v", nullptr},
      {path(2, cjk), "v", nullptr},
      {path(2, std::string(256, 'k')), "v",
       "registry key name \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...\" has 256 characters; at "
       "most 255 are allowed"},
      {path(2, cjk + "x"), "v", "has 256 characters"},
      {"SOFTWARE\\X", std::string(16383, 'v'), nullptr},
      {"SOFTWARE\\X", std::string(16384, 'v'), "has 16384 characters; at most 16383 are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "allowed");
    RegistryKey key(HKEY_LOCAL_MACHINE, c.key, false);
    if (!c.refusal) {
      key.SetInt(c.value, 1);
      EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, c.key, true).GetInt(c.value), 1u);
      continue;
    }
    // Reading and writing refuse with the same text, while Exists just answers false. Only part of
    // the message is matched, so a case can list the piece that matters.
    EXPECT_THAT(Testing::MessageOf<InvalidArgumentException>([&] { key.SetInt(c.value, 1); }),
                ::testing::HasSubstr(c.refusal));
    EXPECT_THAT(Testing::MessageOf<InvalidArgumentException>([&] { key.GetInt(c.value); }),
                ::testing::HasSubstr(c.refusal));
    EXPECT_FALSE(key.Exists(c.value));
  }
}

// Each program start writes, and many end with their connection open; every
// new process reads the whole log. It must not keep growing.
TEST_F(RegistryTest, TheWriteAheadLogStaysSmall) {
  // SQLite's default of a checkpoint every 1000 pages would let the log reach about 4 MB with
  // 4096-byte pages, far above this bound.
  constexpr uintmax_t kBound = 256 * 1024;
  const fs::path wal = dir_ / "machine.db-wal";
  RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel", false).SetInt("created", 1);
  for (int run = 0; run < 60; ++run) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Announced, as discovery does, and ended without closing anything.
      auto* node = new RegistryKey(HKEY_LOCAL_MACHINE,
                                   "Software\\Tessel\\Rpc\\node" + std::to_string(run), false);
      node->SetInt("pid", static_cast<uint32_t>(getpid()));
      node->SetString("exe", "SSDUpdate");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_LE(fs::file_size(wal), kBound);

  // One connection kept open for many writes.
  RegistryKey held(HKEY_LOCAL_MACHINE, "Software\\Held", false);
  // Here the connection never closes between writes, so the log has to be cut back while it is in
  // use.
  for (uint32_t i = 0; i < 300; ++i) held.SetInt("v" + std::to_string(i), i);
  EXPECT_LE(fs::file_size(wal), kBound);
  // A small log is worth nothing if values were lost: the last write of this loop and the last of
  // the 60 forked runs, number 59, must both be readable.
  EXPECT_EQ(held.GetInt("v299"), 299u);
  EXPECT_EQ(RegistryKey(HKEY_LOCAL_MACHINE, "Software\\Tessel\\Rpc\\node59", true).GetString("exe"),
            "SSDUpdate");

  struct stat info {};
  ASSERT_EQ(stat(wal.c_str(), &info), 0) << "the log file itself stays";
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// Another user can read the machine store but not write it.
TEST_F(RegistryTest, UnprivilegedUserReadsButCannotWriteTheMachineStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false).SetInt("v", 7);
  // Lets the other user enter the directory and read in it, but still not create files there.
  chmod(dir_.path().c_str(), 0755);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, as the right to do so is gone after setuid. Each failure from
    // here on has its own exit code, since an assertion failing in the child would not reach the
    // parent's results.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    try {
      if (RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", true).GetInt("v") != 7) _exit(11);
    } catch (...) {
      _exit(12);
    }
    try {
      RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", false).SetInt("v", 8);
      // Reached only if the write went through.
      _exit(13);
    } catch (const SystemException& e) {
      // The low byte is the primary code: SQLITE_READONLY_DIRECTORY, for example, is 1544, and
      // 1544 & 0xFF is 8, SQLITE_READONLY.
      _exit((e.Code() & 0xFF) == SQLITE_READONLY ? 0 : 15);  // told apart from busy or corrupt
    } catch (...) {
      _exit(14);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two processes hammer one store; neither sees an error and nothing is lost.
TEST_F(RegistryTest, TwoProcessesShareOneStore) {
  constexpr int kWrites = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        try {
          std::string path =
              "SOFTWARE\\Shared\\p" + std::to_string(p) + "\\k" + std::to_string(i % 10);
          RegistryKey key(HKEY_LOCAL_MACHINE, path, false);
          key.SetInt("n" + std::to_string(i), static_cast<uint32_t>(i));
          RegistryKey common(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", false);
          common.SetInt("last" + std::to_string(p), static_cast<uint32_t>(i));
          // Each process writes only its own "last" value, so it must read back what it just
          // wrote, whatever the other does to the same key meanwhile.
          if (common.GetInt("last" + std::to_string(p)) != static_cast<uint32_t>(i)) ++failures;
          std::vector<std::string> keys;
          RegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", true).SubKeys(keys);
        } catch (const FrameworkException& e) {
          std::fprintf(stderr, "process %d, write %d: %s\n", p, i, e.DisplayText().c_str());
          ++failures;
        }
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only after both forks; waiting inside the first loop would run the processes
  // one after the other and test no sharing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 2; ++p) {
    RegistryKey common(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", true);
    EXPECT_EQ(common.GetInt("last" + std::to_string(p)), static_cast<uint32_t>(kWrites - 1));
    // The last write has i = 149, and 149 % 10 is 9, so value n149 lies under k9.
    RegistryKey last(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared\\p" + std::to_string(p) + "\\k9", true);
    EXPECT_EQ(last.GetInt("n" + std::to_string(kWrites - 1)), static_cast<uint32_t>(kWrites - 1));
  }
}

}  // namespace
}  // namespace Tessel
