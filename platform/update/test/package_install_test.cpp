// Installing packages: what lands where, and what is refused whole.
#include "package_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tar_writer.h"
#include "tessel/platform/update_feed.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
namespace Sys = Tessel::Sys;
using Tessel::Testing::ReadFile;
using Tessel::Testing::TarEntry;
using Tessel::Testing::WriteFile;
using Tessel::Testing::WriteTar;
using ::testing::HasSubstr;
using ::testing::Not;

// Every path below root with its kind, sorted: a picture to compare.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // The link test comes first because is_directory follows links: a link to a directory is
    // marked "@", not "/", and the iterator does not go into it.
    std::string kind = it->is_symlink() ? "@" : it->is_directory() ? "/" : "";
    tree.push_back(it->path().lexically_relative(root).generic_string() + kind);
  }
  // Directories are walked in no fixed order, so without the sort equal trees could compare
  // unequal.
  std::sort(tree.begin(), tree.end());
  return tree;
}

// Whether an entry's execute bit came through; Windows has no such bit and
// starts programs by their names.
bool Executable(const fs::path& file) {
  // 0100 is the owner's execute bit. Where no mode is reported, being a regular file has to do.
  const std::optional<unsigned> mode = Tessel::Testing::FileMode(file);
  return mode ? (*mode & 0100) != 0 : fs::is_regular_file(file);
}

class PackageInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(install_);
    WriteFile(install_ / "keep.txt", "kept");
  }

  // Hashes the package just written, so the checksum matches and the outcome depends on the
  // archive's contents. The test of a wrong checksum calls InstallPackage directly.
  Sys::Status Install(const std::vector<TarEntry>& entries, bool gzip = false) {
    WriteTar(package_, entries, gzip);
    return InstallPackage(package_, Sha(), install_.string(), cancel_);
  }
  // The package as it was verified.
  std::string Sha() const { return UpdateFeed::Sha256Hex(ReadFile(package_)); }

  // Declared first because install_ and package_ are built from it; it is also destroyed last.
  Tessel::Testing::TempDir dir_;
  fs::path install_ = dir_ / "install";
  std::string package_ = dir_.File("package.tar");
  std::atomic<bool> cancel_{false};
};

TEST_F(PackageInstallTest, EntriesLandInTheDirectoryWithTheirKindsAndModes) {
  WriteFile(install_ / "fw.bin", "old firmware");
  // The link, replaced by the package's, where the system makes links (Wine
  // does not).
  std::error_code noLinks;
  // The error_code overload turns a system without links into a set noLinks, where the throwing
  // one would end the test. The link checks are then left out.
  fs::create_symlink("keep.txt", install_ / "current", noLinks);
  // The order matters: copy.bin links to fw.bin while that is "new firmware", and the second
  // fw.bin then replaces the name and leaves copy.bin with the earlier bytes. Doubled slashes and
  // a leading "./" are tidied away, and missing parents such as docs/notes are made.
  std::vector<TarEntry> entries = {{"./bin/", "", TarEntry::kDirectory, "", 0755},
                                   {"bin/flash", "#!/bin/sh\n", TarEntry::kFile, "", 0755},
                                   {"fw.bin", "new firmware"},
                                   {"docs//notes/readme", "read me"},
                                   {"copy.bin", "", TarEntry::kHardlink, "fw.bin"},
                                   {"fw.bin", "newest firmware"},  // the later entry wins
                                   {"./", "", TarEntry::kDirectory}};
  std::vector<std::string> tree = {"bin/",        "bin/flash",         "copy.bin", "docs/",
                                   "docs/notes/", "docs/notes/readme", "fw.bin",   "keep.txt"};
  if (!noLinks) {
    // Goes in before the second fw.bin, which stays the later entry. In the expected tree
    // "current@" belongs between "copy.bin" and "docs/", at index 3, to keep the list sorted.
    entries.insert(entries.begin() + 5, {"current", "", TarEntry::kSymlink, "bin/flash"});
    tree.insert(tree.begin() + 3, "current@");
  }
  const Sys::Status installed = Install(entries, true);
  ASSERT_TRUE(installed.Ok()) << installed.Message();
  EXPECT_EQ(Tree(install_), tree);
  EXPECT_EQ(ReadFile(install_ / "fw.bin"), "newest firmware");
  EXPECT_EQ(ReadFile(install_ / "copy.bin"), "new firmware");
  if (!noLinks) {
    EXPECT_EQ(fs::read_symlink(install_ / "current"), "bin/flash");
  }
  EXPECT_EQ(ReadFile(install_ / "docs/notes/readme"), "read me");
  EXPECT_TRUE(Executable(install_ / "bin/flash"));
  EXPECT_EQ(ReadFile(install_ / "keep.txt"), "kept");
}

TEST_F(PackageInstallTest, AnEntryThatWouldLandOutsideRefusesTheWholePackage) {
  fs::create_directory(dir_ / "outside");
  // The cases through a link of the install directory need the system to
  // make links (Wine does not).
  std::error_code noLinks;
  // This link stands in the install directory before the package comes, so an entry beneath it
  // would be written to outside.
  fs::create_directory_symlink(dir_ / "outside", install_ / "elsewhere", noLinks);
  fs::create_directory(install_ / "data");
  // Paths are judged by where they end: "a/../../escape" goes down one and up two. A link's target
  // counts from the link's own directory, so "../.." in sub/link is one level too far. A hard link
  // must name a file of the package; keep.txt is on disk but not in it.
  struct Case {
    TarEntry bad;
    const char* error;
    bool throughLink = false;
  } cases[] = {
      {{"../escape", "x"}, "archive entry \"../escape\" leads outside the install directory"},
      {{"a/../../escape", "x"}, "leads outside the install directory"},
      {{"/tmp/escape", "x"}, "archive entry \"/tmp/escape\" has an absolute path"},
      {{"link", "", TarEntry::kSymlink, "/etc"}, "archive link \"link\" -> \"/etc\" leads outside"},
      {{"sub/link", "", TarEntry::kSymlink, "../.."}, "leads outside the install directory"},
      {{"link", "", TarEntry::kSymlink, "elsewhere/x"},
       "leads outside the install directory",
       true},
      {{"elsewhere/escape", "x"}, "would land outside the install directory", true},
      {{"hard", "", TarEntry::kHardlink, "keep.txt"}, "which is no file of the package"},
      {{"hard", "", TarEntry::kHardlink, "../outside/x"}, "leads outside"},
      {{"pipe", "", TarEntry::kFifo}, "is neither a file, a directory nor a link"},
      {{"data", "x"}, "would replace a directory"},
      {{"keep.txt", "", TarEntry::kDirectory}, "would replace a file or link"},
  };
  std::vector<std::string> before = Tree(install_);
  for (const Case& c : cases) {
    if (c.throughLink && noLinks) continue;
    SCOPED_TRACE(c.bad.path);
    // Good entries come first: they must not be left behind either.
    const Sys::Status refused = Install({{"new/dir/ok.txt", "fine"}, {"ok.txt", "fine"}, c.bad});
    EXPECT_THAT(refused.Message(), HasSubstr(c.error));
    EXPECT_FALSE(refused.Ok());
    EXPECT_EQ(Tree(install_), before);
    // Tree shows elsewhere as a link and does not look behind it, so a file written through it has
    // to be looked for here.
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
  }
}

// Packages built anywhere are installed on Windows too: names that mean a
// drive, a stream, another separator or a device there are refused
// everywhere, whole.
TEST_F(PackageInstallTest, NamesThatMeanSomethingElseOnWindowsAreRefused) {
  // "C:evil.txt" is relative to the current directory of drive C. Device names count in either
  // case and with an extension, so "aux.tar.gz" is still a device, and Windows drops trailing dots
  // and spaces, so "con." is one too. The last two entries show that link targets are checked like
  // names.
  const std::vector<TarEntry> bad = {
      {"C:evil.txt", "x"},
      {"c:/windows/evil.txt", "x"},
      {"data/file.txt:stream", "x"},
      {"\\\\?\\C:\\evil.txt", "x"},
      {"\\\\server\\share\\evil.txt", "x"},
      {"dir\\..\\..\\evil.txt", "x"},
      {"CON", "x"},
      {"sub/NUL.txt", "x"},
      {"com1", "x"},
      {"LPT9.log", "x"},
      {"aux.tar.gz", "x"},
      {"con.", "x"},
      {"Nul .txt", "x"},
      {"trailing.", "x"},
      {"space ", "x"},
      {"prn", "", TarEntry::kDirectory},
      {"link", "", TarEntry::kSymlink, "C:/Windows"},
      {"link", "", TarEntry::kSymlink, "sub/NUL"},
  };
  std::vector<std::string> before = Tree(install_);
  for (const TarEntry& entry : bad) {
    SCOPED_TRACE(entry.path + " -> " + entry.link);
    EXPECT_EQ(Install({{"ok.txt", "fine"}, entry}).Code(), std::errc::permission_denied);
    EXPECT_EQ(Tree(install_), before);
  }
  // Names that only resemble them still install.
  EXPECT_TRUE(
      Install(
          {{"console.txt", "x"}, {"com10", "x"}, {"lpt", "x"}, {"nul_file", "x"}, {"a.b.c", "x"}})
          .Ok());
}

TEST_F(PackageInstallTest, EntriesBeneathALinkOrAFileOfThePackageAreRefused) {
  std::vector<std::string> before = Tree(install_);
  // Writing bin/x would go through the link to wherever it points, so the package is refused even
  // though data lies inside the install directory.
  EXPECT_THAT(Install({{"bin", "", TarEntry::kSymlink, "data"}, {"bin/x", "x"}}).Message(),
              HasSubstr("archive entry \"bin/x\" lies beneath \"bin\", which is no directory"));
  EXPECT_THAT(Install({{"f", "x"}, {"f/g", "y"}}).Message(), HasSubstr("lies beneath \"f\""));
  EXPECT_THAT(Install({{"d", "", TarEntry::kDirectory}, {"d", "x"}}).Message(),
              HasSubstr("appears both as a directory and as a file"));
  EXPECT_THAT(Install({{"", "x"}}).Message(), HasSubstr("names the install directory itself"));
  EXPECT_EQ(Tree(install_), before);
}

TEST_F(PackageInstallTest, WhatIsNoArchiveInstallsNothing) {
  // Sha hashes these bytes as they are, so the checksum passes and the archive reader is what
  // refuses them.
  WriteFile(package_, "this is not a tar archive at all");
  const Sys::Status notTar = InstallPackage(package_, Sha(), install_.string(), cancel_);
  EXPECT_EQ(notTar.Code(), std::errc::invalid_argument);
  EXPECT_THAT(notTar.Message(), HasSubstr("not a tar archive"));
  // Truncated in the middle of a file's data.
  WriteTar(package_, {{"a", "aaaa"}, {"b", std::string(100000, 'b')}});
  // The data of b alone is 100000 bytes, so the cut at 60000 falls inside it, after a has come
  // whole. Nothing of a may be installed either.
  fs::resize_file(package_, 60000);
  EXPECT_THAT(InstallPackage(package_, Sha(), install_.string(), cancel_).Message(),
              HasSubstr("the package cannot be read"));
  EXPECT_EQ(Tree(install_), (std::vector<std::string>{"keep.txt"}));

  // The flag is set before the install begins, so a sound package is given up with a code of its
  // own.
  cancel_ = true;
  const Sys::Status cancelled = Install({{"a", "a"}});
  EXPECT_EQ(cancelled.Code(), std::errc::operation_canceled);
  EXPECT_EQ(cancelled.Message(), "cancelled");
  EXPECT_EQ(Tree(install_), (std::vector<std::string>{"keep.txt"}));
}

// The package's last entry cannot take its place: everything moved in
// before it goes back to what it was.
TEST_F(PackageInstallTest, AFailureWhileMovingInPutsEverythingBack) {
  WriteFile(install_ / "a.txt", "old a");
  fs::create_directory(install_ / "bin");
  WriteFile(install_ / "bin" / "tool", "old tool");
  WriteFile(install_ / "z.txt", "old z");
  // Makes the last entry fail: an immutable file cannot be replaced, while a.txt and the others
  // can be moved in before it.
  if (!Tessel::Testing::SetImmutable(install_ / "z.txt", true)) {
    GTEST_SKIP() << "needs a file system and privileges for immutable files";
  }
  const std::vector<std::string> before = Tree(install_);
  std::vector<TarEntry> entries = {
      {"a.txt", "new a"}, {"bin/tool", "new tool"}, {"lib/new.so", "new"}, {"z.txt", "new z"}};
  // A link too, where the system makes them (not Wine).
  std::error_code noLinks;
  fs::create_symlink("a.txt", dir_ / "probe", noLinks);
  // Inserting at end() - 1 keeps z.txt last; a link placed after it would not be moved in before
  // the failure, and taking it back would go untested.
  if (!noLinks) entries.insert(entries.end() - 1, {"link", "", TarEntry::kSymlink, "a.txt"});
  const std::string why = Install(entries).Message();
  // Lifted before the checks, so that the file can be replaced by the second install and removed
  // with the directory.
  Tessel::Testing::SetImmutable(install_ / "z.txt", false);
  EXPECT_THAT(why, HasSubstr((install_ / "z.txt").string()));
  EXPECT_THAT(why, Not(HasSubstr("in part")));
  // While another program holds z.txt (Windows), the hidden second name
  // kept for it cannot be removed either.
  auto tree = [&] {
    std::vector<std::string> names = Tree(install_);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                 // Calling rfind with position 0 tests for a prefix. A leftover is
                                 // overlooked just when it also holds "old z"; a hidden copy of
                                 // another file still fails the comparison.
                                 return name.rfind(".tessel-old-", 0) == 0 &&
                                        ReadFile(install_ / name) == "old z";
                               }),
                names.end());
    return names;
  };
  EXPECT_EQ(tree(), before) << "nothing new, nothing left behind";
  EXPECT_EQ(ReadFile(install_ / "a.txt"), "old a");
  EXPECT_EQ(ReadFile(install_ / "bin" / "tool"), "old tool");
  EXPECT_EQ(ReadFile(install_ / "z.txt"), "old z");

  // Once it can be replaced, the whole package goes in.
  EXPECT_TRUE(Install({{"a.txt", "new a"}, {"lib/new.so", "new"}, {"z.txt", "new z"}}).Ok());
  EXPECT_EQ(ReadFile(install_ / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(install_ / "z.txt"), "new z");
  // bin/tool is still there because this second package does not name it.
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt", "bin/", "bin/tool", "keep.txt", "lib/",
                                              "lib/new.so", "z.txt"}));
}

TEST_F(PackageInstallTest, BytesOtherThanTheVerifiedOnesInstallNothing) {
  WriteTar(package_, {{"a", "aaaa"}});
  const std::string other = UpdateFeed::Sha256Hex("the package that was verified");
  // The directory would be unpacked into and fw.tar would receive a copy; the checksum has to stop
  // both.
  for (const fs::path& target : {install_, install_ / "fw.tar"}) {
    SCOPED_TRACE(target);
    const Sys::Status mismatch = InstallPackage(package_, other, target.string(), cancel_);
    EXPECT_EQ(mismatch.Code(), std::errc::bad_message);
    EXPECT_THAT(mismatch.Message(), HasSubstr("package checksum mismatch: " + package_ +
                                              " is not the package that was verified"));
    EXPECT_EQ(Tree(install_), (std::vector<std::string>{"keep.txt"}));
  }
}

TEST_F(PackageInstallTest, AnyOtherPathReceivesACopyOfThePackage) {
  // These bytes are no archive, and need not be: for a file target the package is copied without
  // being read as one.
  WriteFile(package_, "the package bytes");
  EXPECT_TRUE(InstallPackage(package_, Sha(), (install_ / "fw-2.0.tar").string(), cancel_).Ok());
  EXPECT_EQ(ReadFile(install_ / "fw-2.0.tar"), "the package bytes");

  // Replaced whole, keeping the mode the file had.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(install_ / "fw-2.0.tar", mode);
  // Read back rather than taken from mode, since a system may keep other permissions than it was
  // given.
  const fs::perms kept = fs::status(install_ / "fw-2.0.tar").permissions();
  WriteFile(package_, "newer bytes");
  EXPECT_TRUE(InstallPackage(package_, Sha(), (install_ / "fw-2.0.tar").string(), cancel_).Ok());
  EXPECT_EQ(ReadFile(install_ / "fw-2.0.tar"), "newer bytes");
  EXPECT_EQ(fs::status(install_ / "fw-2.0.tar").permissions(), kept);

  EXPECT_THAT(
      InstallPackage(package_, Sha(), (install_ / "none" / "fw.tar").string(), cancel_).Message(),
      HasSubstr("is neither a directory nor a file in an existing directory"));
  // Also shows that neither the replacement nor the refusal left a temporary file behind, and that
  // the directory none was not made.
  EXPECT_EQ(Tree(install_), (std::vector<std::string>{"fw-2.0.tar", "keep.txt"}));
}

}  // namespace
}  // namespace OrbiUpdate3
