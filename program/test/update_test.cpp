// Updates end to end: SSDUpdate installed into a temporary directory with an
// "update" section, its registry values set with tessel-reg and a feed made
// with tessel-feed. The flasher keeps running until the log shows the line
// the test waits for, so the update happens while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tar_writer.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/report_receiver.h"
#include "tessel/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Tessel::Testing::ChildResult;
using Tessel::Testing::ReadFile;
using Tessel::Testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp builds both sides of an update: a feed that offers package 1.1, and an installation whose
// ini says it has 1.0, so that an update is due when a test begins. Run then starts the program
// and ties the flasher's end to a line in the log.
class SSDUpdateUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(SSDUPDATE_PATH, install_ / "SSDUpdate");
    fs::copy_file(FLASHER_PATH, install_ / "UpgradeFW_SBFK6R9T.exe");
    fs::create_directory(firmware_);
    // Tests run side by side: the single-instance guard is off.
    std::ofstream(install_ / "SSDUpdate.ini")
        << "[application]\nsingleton=false\n[marlin.f1]\nendpoint=" << receiver_.Origin() << "\n"
        << "[update]\ncheck_interval=1\n"
        << "[update.resource.fw]\nversion=1.0\nsource=" << firmware_.string() << "\n";

    // The order matters: publish needs the key file from keygen, and the registry needs the public
    // key keygen prints. A failed ASSERT leaves SetUp, and GoogleTest then skips the test body.
    std::string key = keys_.File("publisher.key");
    ChildResult keygen = RunChild(TESSEL_FEED_PATH, {"keygen", key});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    Tessel::Testing::WriteTar(package_.string(), {{"fw.bin", "firmware one one"}});
    ChildResult publish =
        RunChild(TESSEL_FEED_PATH, {"publish", feed_.path().string(), "ssdupdate", "--resource",
                                    "fw", "--version", "1.1", "--key", key, package_.string()});
    ASSERT_EQ(publish.exitCode, 0) << publish.err;

    // The public key is the first line of the output; without a newline, find gives npos and
    // substr takes everything.
    std::string publicKey = keygen.out.substr(0, keygen.out.find('\n'));
    for (const auto& [name, data] :
         std::map<std::string, std::string>{{"AppKey", "ssdupdate"},
                                            {"UpdateFeed", feed_.path().string()},
                                            {"UpdateKey", publicKey}}) {
      // Run hands the program this same registry root; with another one it would not find these
      // values.
      ChildResult r = RunChild(TESSEL_REG_PATH,
                               {"add", "HKLM\\SOFTWARE\\corvid\\SSDUpdate", "/v", name, "/d", data},
                               {{"TESSEL_REGISTRY_ROOT", registry_.path().string()}});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  // Runs the program; the flasher ends once the log holds `awaited`.
  ChildResult Run(const std::string& awaited) {
    // The data directory variables are unset so that the log lands in the installation, where Log
    // and FLASHER_UNTIL_FILE look. TMPDIR points at cache_, which lets the tests check that
    // nothing is left there.
    std::map<std::string, std::optional<std::string>> env = {
        {"appdata", std::nullopt},
        {"APPDATA", std::nullopt},
        {"programdata", std::nullopt},
        {"PROGRAMDATA", std::nullopt},
        {"runmode", std::nullopt},
        {"RUNMODE", std::nullopt},
        {"TESSEL_REGISTRY_ROOT", registry_.path().string()},
        {"TMPDIR", cache_.path().string()},
        {"FLASHER_EXIT_CODE", "0"},
        {"FLASHER_DURATION_MS", "60000"},
        {"FLASHER_UNTIL_FILE", (install_ / "log" / "SSDUpdate.log").string()},
        {"FLASHER_UNTIL_TEXT", awaited}};
    // Longer than the flasher's own 60000 ms: if the awaited line never comes, the flasher gives
    // up first, and the test can fail on what the log holds instead of on a timeout.
    return RunChild((install_ / "SSDUpdate").string(), {}, env, "", {}, std::chrono::seconds(90));
  }

  std::string Log() const { return ReadFile(install_ / "log" / "SSDUpdate.log"); }

  Tessel::Testing::ReportReceiver receiver_;
  Tessel::Testing::TempDir install_;
  Tessel::Testing::TempDir feed_;
  Tessel::Testing::TempDir keys_;
  Tessel::Testing::TempDir registry_;
  Tessel::Testing::TempDir cache_;
  // This path and package_ are built from install_ and keys_, so they must be declared after them:
  // members are initialised in declaration order.
  fs::path firmware_ = install_ / "firmware";
  fs::path package_ = keys_ / "fw-1.1.tar";
};

TEST_F(SSDUpdateUpdateTest, TheResourcePackageIsInstalledWhileTheFlasherRuns) {
  ChildResult r = Run(" COMPLETE");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string log = Log();
  const std::string complete =
      "[Tessel::UpdateSystem::HandleProgress]  name:SSDUpdate resource:fw delte:0 "
      "currentVersion1.0 newVersion:1.1 COMPLETE\n";
  ASSERT_THAT(log, HasSubstr(complete));
  // The smaller offset was written first: the package was in place before the flasher's exit code
  // was logged.
  EXPECT_LT(log.find(complete), log.find("return code : 0 mean : "));
  EXPECT_THAT(log, HasSubstr("update check_interval 1 minutes\n"));
  EXPECT_THAT(log, HasSubstr("SSDUpdate-fw has update  currentVersion1.0 newVersion:1.1 desc  "));
  EXPECT_THAT(log, HasSubstr("SSDUpdate resource fw: fw-1.1.tar (1.1) downloaded and verified\n"));
  EXPECT_THAT(log, HasSubstr("SSDUpdate-fwsetup delta: 0 installPath: " +
                             (firmware_ / "fw-1.1.tar").string() + " excludeFreeze: 1\n"));
  // A full package lands in the resource's directory under its own name.
  EXPECT_EQ(ReadFile(firmware_ / "fw-1.1.tar"), ReadFile(package_));
  // The feed offers nothing for the application itself.
  EXPECT_THAT(log, HasSubstr("SSDUpdate- query update  fail:1 no update: the feed offers nothing "
                             "for SSDUpdate"));
  // The library's cache went with the process.
  EXPECT_TRUE(fs::is_empty(cache_.path()));
  EXPECT_GE(receiver_.WaitFor(1).size(), 1u);
}

TEST_F(SSDUpdateUpdateTest, ATamperedPackageInstallsNothingAndTheLogSaysWhy) {
  const fs::path published = feed_ / "ssdupdate" / "fw-1.1.tar";
  // Read before the loop, since each case overwrites the published file.
  const std::string original = ReadFile(published);
  // Each case meets a different check. Replacing the first byte keeps the length, so the checksum
  // has to notice it; the eight bytes added in the other make the file larger than expected, which
  // fails the download.
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"changed", "X" + original.substr(1),
       "SSDUpdate resource fw: package checksum mismatch: fw-1.1.tar has SHA-256 "},
      {"grown", original + "tampered",
       "SSDUpdate resource fw: package download failed: fw-1.1.tar is larger than "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A line left by the case before would end the flasher at once and satisfy the checks below.
    // In the first case there is no log yet, and remove just returns false.
    fs::remove(install_ / "log" / "SSDUpdate.log");
    std::ofstream(published, std::ios::binary | std::ios::trunc) << c.bytes;
    ChildResult r = Run("SSDUpdate-fw delta: 0downloadFail");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("SSDUpdate-fw delta: 0downloadFail\n"));
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_THAT(log, Not(HasSubstr(" COMPLETE")));
    EXPECT_TRUE(fs::is_empty(firmware_));
    EXPECT_TRUE(fs::is_empty(cache_.path()));
  }
}

}  // namespace
