// tessel-feed as a publisher runs it: a real process writing a temporary feed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "tessel/platform/update_feed.h"
#include "tessel/testing/child_process.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Tessel::Testing::ChildResult;
using Tessel::Testing::ReadFile;
using Tessel::Testing::WriteFile;
using ::testing::HasSubstr;

// One line of output without its end, which is "\r\n" on Windows.
std::string Line(std::string text) {
  EXPECT_EQ(text.empty() ? ' ' : text.back(), '\n');
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

class TesselFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.File("publisher.key");
    publicKey_ = Line(Ok({"keygen", key_}));
    WriteFile(dir_ / "fw-2.0.tar", "firmware two");
    WriteFile(dir_ / "app-1.1.tar.gz", "application one one");
  }

  ChildResult Feed(const std::vector<std::string>& args) {
    return Tessel::Testing::RunChild(TESSEL_FEED_PATH, args);
  }
  std::string Ok(const std::vector<std::string>& args) {
    ChildResult r = Feed(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  std::string Publish(const std::vector<std::string>& options, const std::string& package) {
    std::vector<std::string> args = {"publish", feed_.path().string(), "ssdupdate"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(package);
    return Ok(args);
  }

  // The manifest, after checking its signature with the printed key.
  UpdateFeed::Manifest Manifest() {
    std::string text = ReadFile(feed_ / "ssdupdate" / UpdateFeed::kManifest);
    std::string signature = ReadFile(feed_ / "ssdupdate" / UpdateFeed::kSignature);
    EXPECT_TRUE(
        UpdateFeed::VerifySignature(UpdateFeed::DecodePublicKey(publicKey_), text, signature));
    UpdateFeed::Manifest manifest;
    const Tessel::Sys::Status parsed = UpdateFeed::ParseManifest(text, manifest);
    EXPECT_TRUE(parsed.Ok()) << parsed.Message();
    return manifest;
  }

  Tessel::Testing::TempDir dir_;
  Tessel::Testing::TempDir feed_;
  std::string key_;
  std::string publicKey_;
};

// Windows hands a program its arguments in UTF-16; what the C runtime makes
// of them in the ANSI code page cannot spell this name.
TEST_F(TesselFeedTest, ArgumentsAreReadAsUtf8) {
  const fs::path key = dir_.path() / fs::u8path("\xE5\xAF\x86\xE9\x92\xA5.key");
  EXPECT_EQ(Line(Ok({"keygen", key.u8string()})).size(), 44u);
  EXPECT_TRUE(fs::exists(key));
}

TEST_F(TesselFeedTest, KeygenWritesAKeyOnlyItsOwnerReadsAndPrintsThePublicKey) {
  EXPECT_EQ(publicKey_.size(), 44u);
  EXPECT_EQ(UpdateFeed::DecodePublicKey(publicKey_).size(), UpdateFeed::kPublicKeySize);
  // Windows keeps an access list instead, which Wine does not enforce.
  if (const auto mode = Tessel::Testing::FileMode(key_)) {
    EXPECT_EQ(*mode & 0777, 0600u);
  }
  EXPECT_THAT(ReadFile(key_), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(Line(Ok({"pubkey", key_})), publicKey_);

  // A key is never overwritten.
  std::string before = ReadFile(key_);
  ChildResult again = Feed({"keygen", key_});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, HasSubstr("exists"));
  EXPECT_EQ(ReadFile(key_), before);
}

TEST_F(TesselFeedTest, PublishCopiesThePackageAndSignsTheManifest) {
  std::string out = Publish({"--version", "1.1", "--key", key_, "--desc", "faster start"},
                            dir_.File("app-1.1.tar.gz"));
  EXPECT_THAT(out, HasSubstr("published ssdupdate application 1.1"));
  Publish({"--resource", "fw", "--version", "2.0", "--delta", "--key", key_},
          dir_.File("fw-2.0.tar"));

  UpdateFeed::Manifest manifest = Manifest();
  ASSERT_TRUE(manifest.application);
  EXPECT_EQ(manifest.application->version, "1.1");
  EXPECT_EQ(manifest.application->package, "app-1.1.tar.gz");
  EXPECT_EQ(manifest.application->sha256, UpdateFeed::Sha256Hex("application one one"));
  EXPECT_EQ(manifest.application->size, std::optional<uint64_t>(19));
  EXPECT_FALSE(manifest.application->delta);
  EXPECT_EQ(manifest.application->desc, "faster start");
  ASSERT_EQ(manifest.resources.count("fw"), 1u);
  EXPECT_EQ(manifest.resources["fw"].version, "2.0");
  EXPECT_TRUE(manifest.resources["fw"].delta);
  EXPECT_EQ(ReadFile(feed_ / "ssdupdate" / "fw-2.0.tar"), "firmware two");
  EXPECT_EQ(ReadFile(feed_ / "ssdupdate" / "app-1.1.tar.gz"), "application one one");
}

TEST_F(TesselFeedTest, PublishingAgainReplacesTheEntryAndDropsItsOldPackage) {
  Publish({"--resource", "fw", "--version", "2.0", "--key", key_}, dir_.File("fw-2.0.tar"));
  WriteFile(dir_ / "fw-2.1.tar", "firmware two one");
  Publish({"--resource", "fw", "--version", "2.1", "--key", key_}, dir_.File("fw-2.1.tar"));
  UpdateFeed::Manifest manifest = Manifest();
  EXPECT_EQ(manifest.resources["fw"].version, "2.1");
  EXPECT_FALSE(fs::exists(feed_ / "ssdupdate" / "fw-2.0.tar"));
  EXPECT_EQ(ReadFile(feed_ / "ssdupdate" / "fw-2.1.tar"), "firmware two one");

  // A package already in the feed may be published from where it lies.
  Publish({"--resource", "fw", "--version", "2.2", "--key", key_},
          (feed_ / "ssdupdate" / "fw-2.1.tar").string());
  EXPECT_EQ(Manifest().resources["fw"].version, "2.2");
  EXPECT_EQ(ReadFile(feed_ / "ssdupdate" / "fw-2.1.tar"), "firmware two one");
}

TEST_F(TesselFeedTest, RefusalsLeaveTheFeedAsItWas) {
  Publish({"--version", "1.1", "--key", key_}, dir_.File("app-1.1.tar.gz"));
  std::string manifest = ReadFile(feed_ / "ssdupdate" / UpdateFeed::kManifest);
  std::string otherKey = dir_.File("other.key");
  Ok({"keygen", otherKey});
  fs::create_directory(dir_ / "new");
  WriteFile(dir_ / "new" / "app-1.1.tar.gz", "other contents");
  std::string feed = feed_.path().string();
  std::string fw = dir_.File("fw-2.0.tar");

  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"publish", feed, "ssdupdate", "--version", "1.2", "--key", otherKey, fw},
       "is not signed by this key"},
      {{"publish", feed, "ssdupdate", "--resource", "fw", "--version", "1", "--key", key_,
        dir_.File("new/app-1.1.tar.gz")},
       "is already used by the application"},
      {{"publish", feed, "ssdupdate", "--version", "1.x", "--key", key_, fw}, "not a dotted"},
      {{"publish", feed, "../up", "--version", "1", "--key", key_, fw}, "not a plain name"},
      {{"publish", feed, "ssdupdate", "--version", "1", fw}, "needs --key"},
      {{"publish", feed, "ssdupdate", "--version", "1", "--key", key_, dir_.File("none")},
       "is not a file"},
      {{"publish", feed, "ssdupdate", "--version", "1", "--key", fw, fw}, "Ed25519"},
      {{"publish", feed, "ssdupdate", "--resource", "a.b", "--version", "1", "--key", key_, fw},
       "has a dot"},
      {{"publish", feed, "ssdupdate", "--fast", fw}, "unknown option --fast"},
      {{"pubkey"}, "one KEYFILE"},
      {{"sign"}, "unknown command sign"},
      {{}, "no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ChildResult r = Feed(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(feed_ / "ssdupdate" / UpdateFeed::kManifest), manifest);
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(feed_ / "ssdupdate"))
    files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"app-1.1.tar.gz", "manifest.json", "manifest.json.sig"}));
}

// Every file of the application's folder with its contents.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

// The signature cannot be replaced: the manifest and the package stay as
// they were too, so that the pair still verifies.
TEST_F(TesselFeedTest, APublishThatCannotFinishLeavesTheOldPair) {
  Publish({"--version", "1.1", "--key", key_}, dir_.File("app-1.1.tar.gz"));
  const fs::path folder = feed_ / "ssdupdate";
  const std::map<std::string, std::string> before = Files(folder);
  if (!Tessel::Testing::SetImmutable(folder / UpdateFeed::kSignature, true)) {
    GTEST_SKIP() << "needs a file system and privileges for immutable files";
  }
  WriteFile(dir_ / "app-1.2.tar.gz", "application one two");
  ChildResult r = Feed({"publish", feed_.path().string(), "ssdupdate", "--version", "1.2", "--key",
                        key_, dir_.File("app-1.2.tar.gz")});
  Tessel::Testing::SetImmutable(folder / UpdateFeed::kSignature, false);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr(UpdateFeed::kSignature));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // While another program holds the signature (Windows), the hidden second
  // name kept for it cannot be removed either.
  std::map<std::string, std::string> after = Files(folder);
  const std::string kept = "." + std::string(UpdateFeed::kSignature) + ".tessel-feed-old-";
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind(kept, 0) == 0 ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(Manifest().application->version, "1.1");

  // Let go, the file takes the next publish.
  Publish({"--version", "1.2", "--key", key_}, dir_.File("app-1.2.tar.gz"));
  EXPECT_EQ(Manifest().application->version, "1.2");
}

}  // namespace
