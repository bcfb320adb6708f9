// The update library against feeds made with tessel-feed, read from a
// directory and over loopback HTTP, with its settings in a registry key of
// the test's own.
#include "tessel/platform/orbi_update3.h"

// First: it includes the registry's header before <httplib.h>.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "endless_package.h"
#include "tessel/platform/update_feed.h"
#include "update_library_test.h"

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tessel::Testing::Eventually;
using Tessel::Testing::ReadFile;
using Tessel::Testing::TarEntry;
using Tessel::Testing::WriteFile;
using Tessel::Testing::WriteTar;
using ::testing::HasSubstr;

// The library reads its settings through the reader it was given, and
// through nothing else.
TEST(UpdateLibrarySettingsTest, ComeFromTheRegistryReaderItIsGiven) {
  // Static storage lets the reader below use the map without a capture and keeps it valid for as
  // long as the reader stays set. A lookup joins key and value name with "|".
  static const std::map<std::string, std::string> kValues = {
      {"SOFTWARE\\corvid\\SSDUpdate|AppKey", "from the reader"},
      {"SOFTWARE\\corvid\\SSDUpdate|InstallPath", "/opt/reader"}};
  SetLibOrbiUpdate3RegistryReader(
      [](const std::string& key, const std::string& value, std::string& data) {
        auto it = kValues.find(key + "|" + value);
        // A value the map lacks is reported by returning false with data untouched; the Version
        // getter below turns that into an empty string.
        if (it == kValues.end()) return false;
        data = it->second;
        return true;
      });
  EXPECT_EQ(LibOrbiUpdate3::GetAppKey(kRegistryKey), "from the reader");
  EXPECT_EQ(LibOrbiUpdate3::GetInstallPath(kRegistryKey), "/opt/reader");
  EXPECT_EQ(LibOrbiUpdate3::GetAppVersion(kRegistryKey), "");
  LibOrbiUpdate3 library;
  QueryRes response;
  ErrorRes error;
  QueryReq request;
  static_cast<UpdateTarget&>(request) = {"ssdupdate", "SSDUpdate", "1", ""};
  EXPECT_FALSE(library.Query(request, response, error));
  EXPECT_EQ(error.code, kNoTrustedKey) << "no UpdateKey from the reader";

  // The reader was set by a free function, not on one library object, so it would outlive this
  // test. With nullptr the getter stops seeing kValues and gives an empty string.
  SetLibOrbiUpdate3RegistryReader(nullptr);
  EXPECT_EQ(LibOrbiUpdate3::GetAppKey(kRegistryKey), "");
}
// The first check comes before any value is set, so the later ones also show that an empty answer
// is not remembered. The last asks another key, where nothing was written.
TEST_F(UpdateLibraryTest, GettersReadTheRegistryKey) {
  EXPECT_EQ(LibOrbiUpdate3::GetAppKey(kRegistryKey), "");
  SetValue("AppKey", "ssdupdate");
  SetValue("Version", "1.2.3");
  SetValue("InstallPath", "/opt/ssd update");
  EXPECT_EQ(LibOrbiUpdate3::GetAppKey(kRegistryKey), "ssdupdate");
  EXPECT_EQ(LibOrbiUpdate3::GetAppVersion(kRegistryKey), "1.2.3");
  EXPECT_EQ(LibOrbiUpdate3::GetInstallPath(kRegistryKey), "/opt/ssd update");
  EXPECT_EQ(LibOrbiUpdate3::GetAppKey("SOFTWARE\\corvid\\Other"), "");
}

TEST_F(UpdateLibraryTest, OnlyAGreaterVersionIsOffered) {
  WriteFile(dir_ / "app.tar", "app");
  Publish({"--version", "1.10", "--desc", "faster", "--delta"}, dir_.File("app.tar"));
  struct Case {
    const char* current;
    bool offered;
  } cases[] = {{"1.9", true},   {"1.9.9.9", true}, {"0", true},
               {"1.10", false}, {"1.10.0", false}, {"01.010", false},
               {"2", false},    {"1.11", false},   {"1.100", false}};
  LibOrbiUpdate3 library;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    QueryRes response;
    ErrorRes error;
    EXPECT_EQ(library.Query(Request<QueryReq>(Target("", c.current)), response, error), c.offered);
    if (c.offered) {
      EXPECT_EQ(response.currentVersion, c.current);
      EXPECT_EQ(response.newVersion, "1.10");
      EXPECT_TRUE(response.isDelta);
      EXPECT_EQ(response.desc, "faster");
      EXPECT_EQ(response.package, "app.tar");
    } else {
      EXPECT_EQ(error.code, kNoUpdate);
      EXPECT_THAT(error.message, HasSubstr("is current (the feed offers 1.10)"));
    }
  }
  QueryRes response;
  ErrorRes error;
  // Nothing was published for fw here, and that gives the same code as being up to date. The
  // message is what tells the two apart.
  EXPECT_FALSE(library.Query(Request<QueryReq>(Target("fw", "1")), response, error));
  EXPECT_EQ(error.code, kNoUpdate);
  EXPECT_EQ(error.message, "no update: the feed offers nothing for SSDUpdate resource fw");
  // A version with a part that is no number is a faulty request; it is not taken for an old
  // version that needs an update.
  EXPECT_FALSE(library.Query(Request<QueryReq>(Target("", "1.x")), response, error));
  EXPECT_EQ(error.code, kBadRequest);
}

// The full course of an update: DownLoad accepts the job and names the path, Progress reports how
// transfer and check ended, Setup queues the install, and Progress reports that too.
TEST_F(UpdateLibraryTest, DownloadsVerifiesAndInstallsFromADirectoryOrOverHttp) {
  PublishFirmware({"--delta"});
  FeedServer server(feed_.path());
  for (const std::string& feed : {feed_.path().string(), server.Url("/feed")}) {
    SCOPED_TRACE(feed);
    SetValue("UpdateFeed", feed);
    // Starts each pass with an empty directory, so that files from the first pass cannot satisfy
    // the checks of the second.
    fs::remove_all(install_);
    fs::create_directory(install_);
    LibOrbiUpdate3 library;
    UpdateTarget fw = Target("fw", "1.0");

    DownloadReq request = Request<DownloadReq>(fw);
    DownloadRes response;
    ErrorRes error;
    ASSERT_TRUE(library.DownLoad(request, response, error)) << error.message;
    EXPECT_TRUE(response.isDelta);
    EXPECT_EQ(response.newVersion, "2.0");
    EXPECT_EQ(fs::path(response.downloadPath).filename(), "fw-2.0.tar.gz");

    ProgressRes downloaded = WaitFor(library, fw, kStageDownload);
    EXPECT_EQ(downloaded.status, kStatusSuccess) << downloaded.detail;
    EXPECT_EQ(downloaded.filePath, response.downloadPath);
    EXPECT_EQ(ReadFile(downloaded.filePath), ReadFile(dir_ / "fw-2.0.tar.gz"));
    EXPECT_GT(downloaded.bytes, 0);

    // Into the resource's directory: the entries.
    ASSERT_TRUE(Setup(library, fw, install_.string(), error)) << error.message;
    // The true result of Setup means that the install was accepted; whether it worked is known
    // when its stage ends.
    ProgressRes installed = WaitFor(library, fw, kStageSetup);
    EXPECT_EQ(installed.status, kStatusSuccess) << installed.detail;
    EXPECT_EQ(installed.detail, "installed fw-2.0.tar.gz (2.0) into " + install_.string());
    EXPECT_EQ(ReadFile(install_ / "bin" / "fw.bin"), "firmware two");
    EXPECT_EQ(ReadFile(install_ / "notes.txt"), "what changed");

    // Anywhere else: the package file, as it was published.
    ASSERT_TRUE(Setup(library, fw, (install_ / "fw-2.0.tar.gz").string(), error));
    // One verified download serves both installs: this second Setup follows the first without
    // another DownLoad.
    EXPECT_EQ(WaitFor(library, fw, kStageSetup).status, kStatusSuccess);
    EXPECT_EQ(ReadFile(install_ / "fw-2.0.tar.gz"), ReadFile(dir_ / "fw-2.0.tar.gz"));
  }
  EXPECT_GT(server.Requests(), 0);
}

TEST_F(UpdateLibraryTest, ATamperedOrTruncatedPackageFailsAndInstallsNothing) {
  PublishFirmware();
  fs::path published = feed_ / "ssdupdate" / "fw-2.0.tar.gz";
  std::string original = ReadFile(published);
  // The tampered bytes are as many as the original, with the one at index 20 replaced, so the
  // length cannot give them away. The truncated ones are the first half.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"tampered", original.substr(0, 20) + "X" + original.substr(21)},
               {"truncated", original.substr(0, original.size() / 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(published, c.bytes);
    LibOrbiUpdate3 library;
    UpdateTarget fw = Target("fw", "1.0");
    DownloadRes response;
    ErrorRes error;
    // Still true: the manifest is intact and correctly signed, and the bad bytes show up once the
    // package has been fetched and hashed.
    ASSERT_TRUE(library.DownLoad(Request<DownloadReq>(fw), response, error));
    ProgressRes failed = WaitFor(library, fw, kStageDownload);
    EXPECT_EQ(failed.status, kStatusFail);
    EXPECT_THAT(failed.detail, HasSubstr("package checksum mismatch: fw-2.0.tar.gz has SHA-256 "));
    EXPECT_FALSE(fs::exists(response.downloadPath));
    // The folder made for this download goes as well, not just the file in it.
    EXPECT_FALSE(fs::exists(fs::path(response.downloadPath).parent_path()));

    EXPECT_FALSE(Setup(library, fw, install_.string(), error));
    EXPECT_EQ(error.code, kNotVerified);
    EXPECT_TRUE(fs::is_empty(install_));

    // Reported twice, then forgotten: the next attempt starts afresh.
    ProgressRes progress;
    // WaitFor took the first report of the failure, so this call gets the second and the next one
    // finds no job.
    ASSERT_TRUE(library.Progress(Request<ProgressReq>(fw), progress, error));
    EXPECT_EQ(progress.status, kStatusFail);
    EXPECT_FALSE(library.Progress(Request<ProgressReq>(fw), progress, error));
    EXPECT_EQ(error.code, kNoJob);
  }
}

// Setup hashes the file again before it accepts the install. The changed bytes are refused in the
// call itself, and the job goes with them: Progress then knows none.
TEST_F(UpdateLibraryTest, APackageChangedAfterVerificationIsNotInstalled) {
  PublishFirmware();
  LibOrbiUpdate3 library;
  UpdateTarget fw = Target("fw", "1.0");
  DownloadRes response;
  ErrorRes error;
  ASSERT_TRUE(library.DownLoad(Request<DownloadReq>(fw), response, error));
  ASSERT_EQ(WaitFor(library, fw, kStageDownload).status, kStatusSuccess);
  WriteFile(response.downloadPath, "swapped in the cache");
  EXPECT_FALSE(Setup(library, fw, install_.string(), error));
  EXPECT_EQ(error.code, kChecksumMismatch);
  EXPECT_THAT(error.message, HasSubstr("package checksum mismatch"));
  EXPECT_TRUE(fs::is_empty(install_));
  ProgressRes progress;
  EXPECT_FALSE(library.Progress(Request<ProgressReq>(fw), progress, error));
}

// Setup checks the package when asked; the library's thread installs it
// later. What it installs must be what it verified, not whatever lies at the
// path by then.
TEST_F(UpdateLibraryTest, APackageSwappedWhileItsSetupWaitsIsNotInstalled) {
  PublishFirmware();
  // The application's package stalls, keeping the library's thread busy.
  WriteFile(dir_ / "stall.tar", "never arrives whole");
  Publish({"--version", "3"}, dir_.File("stall.tar"));
  fs::remove(feed_ / "ssdupdate" / "stall.tar");
  FeedServer server(feed_.path());
  SetValue("UpdateFeed", server.Url("/feed"));
  LibOrbiUpdate3 library;
  UpdateTarget fw = Target("fw", "1.0");
  DownloadRes firmware;
  // The firmware must be fetched and verified before the stall begins, since a busy thread could
  // not get to it.
  ASSERT_EQ(Downloaded(library, fw, firmware).status, kStatusSuccess);
  ErrorRes error;
  DownloadRes stalled;
  ASSERT_TRUE(library.DownLoad(Request<DownloadReq>(Target("", "1")), stalled, error));
  // Setup must not be asked for before the thread is held. Otherwise the install could run at once
  // and the swap below would come too late to test anything.
  ASSERT_TRUE(Eventually([&] { return server.SlowStarted(); }));

  ASSERT_TRUE(Setup(library, fw, install_.string(), error)) << error.message;
  // Another package is renamed over the verified one before its turn.
  WriteTar(dir_.File("other.tar"), {{"bin/fw.bin", "not what was signed"}});
  // The rename puts a different file at the path instead of rewriting the old one. It has to
  // happen after Setup accepted the package and before the stall is released.
  fs::rename(dir_ / "other.tar", firmware.downloadPath);
  server.ReleaseStall();

  ProgressRes setup = WaitFor(library, fw, kStageSetup);
  EXPECT_EQ(setup.status, kStatusFail);
  EXPECT_THAT(setup.detail, HasSubstr("package checksum mismatch"));
  EXPECT_TRUE(fs::is_empty(install_));
}

// A feed that sends without end fills nothing: a download stops once it
// passes the package's size, or the limit for entries that give none.
TEST_F(UpdateLibraryTest, AnEndlessPackageIsCutOffAtItsSize) {
  // One MiB lets the unsized runs end quickly and stays below the 4 MiB of zeros that stand for an
  // endless file on Windows.
  constexpr uint64_t kLimit = 1 << 20;
  SetUnsizedPackageLimitForTesting(kLimit);
  // A destructor restores the limit even when an ASSERT leaves the test early; otherwise later
  // tests would run with the small one.
  struct Restore {
    ~Restore() { SetUnsizedPackageLimitForTesting(UpdateFeed::kUnsizedPackageLimit); }
  } restore;
  // The published package has 1000 bytes, and that is the size the signed manifest records. The
  // endless data takes its place after signing.
  const std::string real(1000, 'x');
  WriteFile(dir_ / "endless.tar", real);
  Publish({"--version", "3"}, dir_.File("endless.tar"));
  const fs::path folder = feed_ / "ssdupdate";
  const fs::path package = folder / "endless.tar";
  const std::string sized = ReadFile(folder / UpdateFeed::kManifest);
  // The same entry as publishers wrote it before there was a "size".
  UpdateFeed::Manifest manifest;
  ASSERT_TRUE(UpdateFeed::ParseManifest(sized, manifest).Ok());
  ASSERT_EQ(manifest.application->size, std::optional<uint64_t>(real.size()));
  // Dropping the size changes the manifest's text, so it needs a signature of its own.
  manifest.application->size.reset();
  const std::string unsized = UpdateFeed::WriteManifest(manifest);
  std::string unsizedSignature;
  ASSERT_TRUE(UpdateFeed::Sign(ReadFile(key_), unsized, unsizedSignature).Ok());
  const std::string sizedSignature = ReadFile(folder / UpdateFeed::kSignature);
  FeedServer server(feed_.path());

  // Four runs with two limits: 1000 bytes where the entry gives a size, 1048576 where it does not,
  // whichever way the package travels.
  for (bool http : {false, true}) {
    for (bool withSize : {true, false}) {
      SCOPED_TRACE(std::string(http ? "over HTTP" : "from a directory") +
                   (withSize ? ", sized" : ", unsized"));
      SetValue("UpdateFeed", http ? server.Url("/feed") : feed_.path().string());
      WriteFile(folder / UpdateFeed::kManifest, withSize ? sized : unsized);
      WriteFile(folder / UpdateFeed::kSignature, withSize ? sizedSignature : unsizedSignature);
      // Removes what the last run left; if that is a link, the link itself goes and not /dev/zero
      // behind it. Over HTTP no file is put back, and the endless body comes from the server.
      fs::remove(package);
      if (!http) Tessel::Testing::MakeEndlessPackage(package);
      LibOrbiUpdate3 library;
      DownloadRes response;
      ProgressRes failed = Downloaded(library, Target("", "1"), response);
      EXPECT_EQ(failed.status, kStatusFail);
      const uint64_t limit = withSize ? real.size() : kLimit;
      EXPECT_THAT(failed.detail, HasSubstr("package download failed: endless.tar is larger than " +
                                           std::to_string(limit) + " bytes"));
      EXPECT_LE(static_cast<uint64_t>(failed.bytes), limit);
      EXPECT_FALSE(fs::exists(fs::path(response.downloadPath).parent_path()));
    }
  }

  // An entry without a size still downloads.
  fs::remove(package);
  // Feed and manifest are still those of the last run, HTTP and unsized, with the 1 MiB limit in
  // force. The 1000 real bytes fit below it.
  WriteFile(package, real);
  LibOrbiUpdate3 library;
  DownloadRes response;
  ProgressRes done = Downloaded(library, Target("", "1"), response);
  EXPECT_EQ(done.status, kStatusSuccess) << done.detail;
  EXPECT_EQ(ReadFile(done.filePath), real);
}

// Between a publisher's renames a reader sees the new manifest with the old
// signature; a second look a moment later finds the pair whole.
TEST_F(UpdateLibraryTest, AManifestCaughtHalfPublishedIsReadAgain) {
  WriteFile(dir_ / "app.tar", "application");
  Publish({"--version", "2"}, dir_.File("app.tar"));
  // A genuine signature, but over the manifest of version 2. Next to the manifest of version 3 it
  // does not verify, as in the gap between two renames.
  const std::string old = ReadFile(feed_ / "ssdupdate" / UpdateFeed::kSignature);
  Publish({"--version", "3"}, dir_.File("app.tar"));
  FeedServer server(feed_.path());
  SetValue("UpdateFeed", server.Url("/feed"));
  LibOrbiUpdate3 library;
  server.ServeStaleSignatureOnce(old);
  QueryRes response;
  ErrorRes error;
  ASSERT_TRUE(library.Query(Request<QueryReq>(Target("", "1")), response, error)) << error.message;
  EXPECT_EQ(response.newVersion, "3");

  // Once only: a signature that stays wrong is refused.
  SetValue("UpdateKey", NewKey(dir_.File("other.key")));
  const int before = server.Requests();
  EXPECT_FALSE(library.Query(Request<QueryReq>(Target("", "1")), response, error));
  EXPECT_EQ(error.code, kBadSignature);
  // Two looks at two files each, manifest and signature, make four requests. More would mean
  // further retries, fewer that the second look was skipped.
  EXPECT_EQ(server.Requests(), before + 4);
}

TEST_F(UpdateLibraryTest, AnUntrustedManifestIsRefusedAndNothingIsDownloaded) {
  PublishFirmware();
  FeedServer server(feed_.path());
  fs::path manifest = feed_ / "ssdupdate" / UpdateFeed::kManifest;
  fs::path signature = feed_ / "ssdupdate" / UpdateFeed::kSignature;
  std::string text = ReadFile(manifest);
  std::string otherKey = NewKey(dir_.File("other.key"));

  // Each case spoils one thing in a feed that is otherwise whole, then expects the same code from
  // Query and DownLoad.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int32_t code;
    const char* message;
  } cases[] = {
      {"signed by another key", [&] { SetValue("UpdateKey", otherKey); }, kBadSignature,
       "manifest signature does not verify with UpdateKey"},
      {"changed after signing",
       [&] {
         std::string changed = text;
         changed.replace(changed.find("2.0"), 3, "9.0");
         WriteFile(manifest, changed);
       },
       kBadSignature, "manifest signature does not verify"},
      {"unsigned", [&] { fs::remove(signature); }, kBadSignature, "the manifest is not signed: "},
      {"no trusted key", [&] { DeleteValue("UpdateKey"); }, kNoTrustedKey,
       "no trusted update key: set UpdateKey under "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\corvid\\SSDUpdate"},
      {"a key that is none", [&] { SetValue("UpdateKey", "c2hvcnQ="); }, kNoTrustedKey,
       "is not a base64 Ed25519 key"},
      {"no feed", [&] { DeleteValue("UpdateFeed"); }, kNoFeed, "no update feed: set UpdateFeed"},
      {"a relative feed", [&] { SetValue("UpdateFeed", "feeds/here"); }, kNoFeed,
       "is neither an absolute directory nor an http(s) URL"},
      {"no manifest", [&] { fs::remove(manifest); }, kFeedUnreadable, "the feed has no manifest"},
  };
  std::string saved = ReadFile(signature);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before, which may have changed or deleted a setting or a file, so it must
    // come before arrange. The signature was saved ahead of the loop because one case deletes it.
    SetValue("UpdateKey", publicKey_);
    SetValue("UpdateFeed", server.Url("/feed"));
    WriteFile(manifest, text);
    WriteFile(signature, saved);
    c.arrange();
    int before = server.Requests();
    bool keyProblem = c.code == kNoTrustedKey;

    LibOrbiUpdate3 library;
    UpdateTarget fw = Target("fw", "1.0");
    QueryRes query;
    ErrorRes error;
    EXPECT_FALSE(library.Query(Request<QueryReq>(fw), query, error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_THAT(error.message, HasSubstr(c.message));
    DownloadRes download;
    // A fresh error object, so that the code Query left behind cannot pass for DownLoad's own.
    ErrorRes downloadError;
    EXPECT_FALSE(library.DownLoad(Request<DownloadReq>(fw), download, downloadError));
    EXPECT_EQ(downloadError.code, c.code);
    ProgressRes progress;
    EXPECT_FALSE(library.Progress(Request<ProgressReq>(fw), progress, error));
    // Without a trusted key the feed is not even asked.
    if (keyProblem) {
      EXPECT_EQ(server.Requests(), before);
    }
  }
}

// These packages are properly signed and match their checksum, so it is the check of entry names
// at install time that has to stop them.
TEST_F(UpdateLibraryTest, AnArchiveWithAnEntryOutsideIsRefusedWhole) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {{"../escape", "archive entry \"../escape\" leads outside the install directory"},
               {"/tmp/escape", "archive entry \"/tmp/escape\" has an absolute path"}};
  // Moves on with each case, giving bad-2.tar as version 2 and bad-3.tar as version 3. The name is
  // built before the increment in Publish, so the two agree.
  int version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string package = dir_.File("bad-" + std::to_string(version) + ".tar");
    // The good entry comes first: an installer that wrote entries as it read them would leave
    // good.txt behind.
    WriteTar(package, {{"good.txt", "good"}, {c.name, "bad"}});
    Publish({"--resource", "fw", "--version", std::to_string(version++)}, package);
    LibOrbiUpdate3 library;
    UpdateTarget fw = Target("fw", "1");
    DownloadRes response;
    ErrorRes error;
    ASSERT_TRUE(library.DownLoad(Request<DownloadReq>(fw), response, error)) << error.message;
    ASSERT_EQ(WaitFor(library, fw, kStageDownload).status, kStatusSuccess);
    ASSERT_TRUE(Setup(library, fw, install_.string(), error));
    ProgressRes setup = WaitFor(library, fw, kStageSetup);
    EXPECT_EQ(setup.status, kStatusFail);
    EXPECT_THAT(setup.detail, HasSubstr(c.error));
    EXPECT_TRUE(fs::is_empty(install_));
    EXPECT_FALSE(fs::exists(dir_ / "escape"));
  }
}

TEST_F(UpdateLibraryTest, TargetsDownloadSideBySideFromSeveralThreads) {
  WriteFile(dir_ / "app.tar", "application");
  Publish({"--version", "3"}, dir_.File("app.tar"));
  PublishFirmware();
  LibOrbiUpdate3 library;
  auto run = [&](UpdateTarget target) {
    DownloadRes response;
    ErrorRes error;
    if (!library.DownLoad(Request<DownloadReq>(target), response, error)) return false;
    ProgressRes done = WaitFor(library, target, kStageDownload);
    return done.status == kStatusSuccess &&
           ReadFile(done.filePath) == ReadFile(dir_ / fs::path(done.filePath).filename().string());
  };
  // std::launch::async gives each call its own thread; with the default policy the calls might run
  // one after the other inside get(). Both downloads use the one library object.
  auto app = std::async(std::launch::async, run, Target("", "1"));
  auto fw = std::async(std::launch::async, run, Target("fw", "1"));
  EXPECT_TRUE(app.get());
  EXPECT_TRUE(fw.get());
}
}  // namespace
}  // namespace OrbiUpdate3
