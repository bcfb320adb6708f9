// Saving configuration files where POSIX has its say: modes, owners, a
// directory that takes no new files, symbolic links, a killed writer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../config_test_util.h"
#include "tessel/foundation/config/ini_file_configuration.h"
#include "tessel/foundation/exception.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;

TEST_F(FileConfigurationTest, SaveReplacesTheFileKeepingItsPermissions) {
  const std::string path = dir.File("app.ini");
  WriteFile(path, "k=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  Ini ini(path, false);
  ini.SetString("k", "2");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took its place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), "k=2\n");
  EXPECT_EQ(FilesIn(dir.path()), std::vector<std::string>{"app.ini"});

  // A new file gets what the umask allows.
  const mode_t oldMask = umask(027);
  ini.Save(dir.File("new.ini"));
  umask(oldMask);
  ASSERT_EQ(stat(dir.File("new.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(FileConfigurationTest, SaveKeepsTheFilesOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files of another user";
  const std::string path = dir.File("user.ini");
  WriteFile(path, "k=1\n");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 04640), 0);  // changing the owner would clear set-id bits
  Ini(path, false).SetString("k", "2");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 04640u);
  EXPECT_EQ(ReadFile(path), "k=2\n");
}

// Runs f as an unprivileged user (in a child when this is root) and gives
// its result, -1 when it could not run.
int AsUnprivilegedUser(const std::function<int()>& f) {
  if (geteuid() != 0) return f();
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(f());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The layer is writeable because the file is; so must every change be, even
// though no temporary file can be made beside it.
TEST_F(FileConfigurationTest, AFileInADirectoryThatTakesNoNewFilesIsRewrittenInPlace) {
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  const std::string path = (locked / "app.ini").string();
  WriteFile(path, "k=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(AsUnprivilegedUser([&] {
              try {
                Ini ini(path, false);
                ini.SetString("k", "2");
                ini.SetString("more", "3");
                return 0;
              } catch (...) {
                return 1;
              }
            }),
            0);
  chmod(locked.c_str(), 0755);
  EXPECT_EQ(ReadFile(path), "k=2\nmore=3\n");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(FilesIn(locked), std::vector<std::string>{"app.ini"});

  // A file that does not exist there yet still cannot be made.
  chmod(locked.c_str(), 0555);
  EXPECT_EQ(AsUnprivilegedUser([&] {
              try {
                Ini((locked / "new.ini").string(), true).SetString("k", "v");
                return 0;
              } catch (const OpenFileException&) {
                return 2;
              }
            }),
            2);
  chmod(locked.c_str(), 0755);
}

TEST_F(FileConfigurationTest, SaveWritesThroughASymbolicLink) {
  const std::string real = dir.File("real.ini");
  const std::string link = dir.File("link.ini");
  WriteFile(real, "k=1\n");
  fs::create_symlink(real, link);
  Ini ini(link, false);
  ini.SetString("k", "2");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "k=2\n");

  // A relative link to a file that does not exist yet.
  fs::create_symlink("sub/later.ini", dir.File("dangling.ini"));
  ini.Save(dir.File("dangling.ini"));
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling.ini")));
  EXPECT_EQ(ReadFile(dir.File("sub/later.ini")), "k=2\n");
}

// Readers never see a half-written file, and a writer killed at any moment
// leaves one complete version.
TEST_F(FileConfigurationTest, TheFileIsAlwaysWhole) {
  const std::string path = dir.File("app.ini");
  const size_t size = 1 << 20;
  auto whole = [&](const std::string& text) {
    return text.size() == size + 7 && text == "[s]\nk=" + std::string(size, text[6]) + "\n";
  };
  Ini(path, true).SetString("s.k", std::string(size, 'a'));

  int saved[2];
  ASSERT_EQ(pipe(saved), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(saved[0]);
    try {
      Ini ini(path, false);
      for (char c = 'b';; c = c == 'z' ? 'b' : static_cast<char>(c + 1)) {
        ini.SetString("s.k", std::string(size, c));
        if (write(saved[1], &c, 1) != 1) _exit(1);
      }
    } catch (...) {
      _exit(2);
    }
  }
  close(saved[1]);
  int saves = 0;
  int broken = 0;
  while (saves < 20) {
    if (!whole(ReadFile(path))) ++broken;
    pollfd done{saved[0], POLLIN, 0};
    while (poll(&done, 1, 0) > 0) {
      char buffer[64];
      const ssize_t n = read(saved[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the writer died";
      saves += static_cast<int>(n);
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(saved[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(broken, 0);
  EXPECT_TRUE(whole(ReadFile(path)));
}

}  // namespace
}  // namespace Tessel
