// Telemetry against a receiver on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sub_system/marlin_spool.h"
#include "sub_system/spool_lock.h"
#include "tessel/application/application.h"
#include "tessel/application/sub_system/marlin_report.h"
#include "tessel/application/sub_system/marlin_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/testing/helpers.h"
#include "tessel/testing/report_receiver.h"
#include "tessel/testing/temp_dir.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

using namespace std::chrono_literals;

using Receiver = Testing::ReportReceiver;

// Gives each test its own receiver and a report that posts to it. The 50 ms retry interval lets
// refused bodies come round again within a test's patience.
class MarlinReportTest : public ::testing::Test {
 protected:
  void SetUp() override { report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 50ms); }
  void TearDown() override {
    report_->UnInit();
    report_.reset();
  }
  // Declared before the report because the report is built from its origin and posts to it;
  // TearDown ends the report while the receiver still listens.
  Receiver receiver_;
  std::unique_ptr<MarlinReport> report_;
};

TEST_F(MarlinReportTest, EveryReportPostsWithCacheOfOne) {
  report_->SetCacheMax(1);
  report_->Init("0123456789abcdef0123456789abcdef", "1.0.0");
  report_->SetCommon("AA:BB", {{"os", Json::Value("linux")}});
  ASSERT_TRUE(report_->Add("kestrel_ssd_update", {{"update_result", Json::Value(0)}}));
  // With a cache of one, this first Tick already fills the batch and sends it.
  ASSERT_TRUE(report_->Tick());
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["X-Marlin-Appid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(got[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(got[0].headers["X-Marlin-Ver"], "1.0.0");
  EXPECT_FALSE(got[0].headers["X-Marlin-Time"].empty());
  const Json::Value& body = got[0].json;
  // The first argument of SetCommon travels as $tid, beside the members passed in the map.
  EXPECT_EQ(body["$cp"]["$tid"].asString(), "AA:BB");
  EXPECT_EQ(body["$cp"]["os"].asString(), "linux");
  ASSERT_EQ(body["$sp"].size(), 1u);
  EXPECT_EQ(body["$sp"][0]["$code"].asString(), "kestrel_ssd_update");
  EXPECT_TRUE(body["$sp"][0]["$ts"].isInt64());
  EXPECT_EQ(body["$sp"][0]["update_result"].asInt(), 0);
  // StyledWriter's layout: members in byte order, three-space indent.
  EXPECT_EQ(got[0].body.find("{\n   \"$cp\" : {"), 0u) << got[0].body;
}

TEST_F(MarlinReportTest, CacheBatchesEventsInOrder) {
  report_->SetCacheMax(3);
  report_->Init("id", "");
  for (int i = 0; i < 3; ++i) {
    report_->Add("e" + std::to_string(i), {});
    // Ticks fill the batch: the first two only count, and the third reaches the limit of 3 and
    // posts all three events in one body.
    report_->Tick();
  }
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.count("X-Marlin-Ver"), 0u);  // empty version: no header
  ASSERT_EQ(got[0].json["$sp"].size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(got[0].json["$sp"][i]["$code"].asString(), "e" + std::to_string(i));
  EXPECT_TRUE(got[0].json["$cp"].empty());  // SetCommon never called
}

TEST_F(MarlinReportTest, ReservedKeysMakeCallsNoOps) {
  report_->SetCacheMax(2);
  report_->Init("id", "1");
  report_->SetCommon("T1", {});
  report_->SetCommon("T2", {{"$tid", Json::Value("x")}});  // ignored
  // The refused event is not queued, yet the Tick after it uses up one of the two places. The
  // second Tick therefore sends a batch holding "good" alone.
  EXPECT_FALSE(report_->Add("bad", {{"$ts", Json::Value(1)}}));
  report_->Tick();  // still counts
  report_->Add("good", {});
  report_->Tick();
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json["$cp"]["$tid"].asString(), "T1");
  ASSERT_EQ(got[0].json["$sp"].size(), 1u);
  EXPECT_EQ(got[0].json["$sp"][0]["$code"].asString(), "good");
}

TEST_F(MarlinReportTest, FlushPostsEvenWithoutEvents) {
  // Before Init a flush reports false and sends nothing, so the first post the receiver sees is
  // the one after Init.
  EXPECT_FALSE(report_->Flush());  // not initialised yet
  report_->Init("id", "1");
  EXPECT_TRUE(report_->Flush());
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].json["$sp"].isArray());
  EXPECT_EQ(got[0].json["$sp"].size(), 0u);

  // A batch that was just sent leaves an empty array behind, not nothing.
  report_->Add("e", {});
  EXPECT_TRUE(report_->Flush());
  ASSERT_EQ(receiver_.WaitFor(2).size(), 2u);
  EXPECT_TRUE(report_->Flush());
  got = receiver_.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].json["$sp"].size(), 1u);
  EXPECT_TRUE(got[2].json["$sp"].isArray());
  EXPECT_EQ(got[2].json["$sp"].size(), 0u);
  EXPECT_NE(got[2].body.find("\"$sp\" : []"), std::string::npos) << got[2].body;
}

TEST_F(MarlinReportTest, FailedBodiesAreKeptWithinTheLimitAndRetried) {
  receiver_.SetStatus(500);
  // Replaces the fixture's report, whose 50 ms retries would add attempts of their own and disturb
  // the count of two below.
  report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 24h);  // no retry yet
  report_->Init("id", "1");
  // An empty flush is a 33-byte body; a limit of 50 keeps only the first.
  report_->SetFailedLimit(50);
  report_->Flush();
  // The second body would bring the total to 66 bytes, over the limit of 50, so it is dropped and
  // one stays.
  report_->Flush();
  // Passing true makes the wait count refused posts too; the list it returns still holds only
  // accepted ones.
  receiver_.WaitFor(2, true);
  ASSERT_TRUE(Testing::Eventually([&] { return report_->FailedCount() == 1; }));

  // A short retry period delivers kept bodies once the server recovers.
  report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 50ms);
  report_->Init("id", "1");
  report_->Flush();
  // The third attempt is the new report's first post, after two from the old one. Waiting for its
  // refusal before the status changes ensures that a retry, not the first try, delivers the body.
  receiver_.WaitFor(3, true);
  receiver_.SetStatus(200);
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Polled, because the receiver has the post before the report has dealt with the answer.
  EXPECT_TRUE(Testing::Eventually([&] { return report_->FailedCount() == 0; }));
}

// A round that fails again gives its bytes back before it returns the
// bodies: a backlog over half the limit is kept, not thrown away.
TEST_F(MarlinReportTest, FailedRetriesKeepTheirBacklog) {
  receiver_.SetStatus(500);
  report_->Init("id", "1");
  // Both bodies take 66 of the 80 bytes. If a round returned a body while those 66 were still
  // charged, the sum would be 99 and the body would be lost.
  report_->SetFailedLimit(80);  // two empty flushes (33 bytes each) fit
  report_->Flush();
  report_->Flush();
  // The two first posts, then three retry rounds of both.
  ASSERT_EQ(receiver_.WaitFor(8, true).size(), 0u);
  EXPECT_GE(receiver_.Attempts(), 8u);
  // A round in progress has taken the bodies out, so the count is polled until both are back.
  EXPECT_TRUE(Testing::Eventually([&] { return report_->FailedCount() == 2; }));
}

TEST(MarlinReport, RetriesEveryTenMinutesByDefault) {
  EXPECT_EQ(MarlinReport("http://127.0.0.1:1").RetryInterval(), std::chrono::minutes(10));
}

TEST(MarlinSpool, KeepsTheNewestWithinItsBounds) {
  Testing::TempDir dir;
  // One spool's bounds, the bodies added in order and those expected to survive. Reports leave
  // oldest first until both bounds hold: three bodies of 40 bytes make 120, over 100, so the first
  // goes and 80 remain. A body of 101 bytes cannot fit even alone, so "a" goes before it and
  // nothing is left.
  struct Case {
    const char* what;
    size_t maxReports;
    size_t maxBytes;
    std::vector<std::string> bodies;
    std::vector<std::string> kept;
  } cases[] = {
      {"within", 3, 100, {"a", "b"}, {"a", "b"}},
      {"count", 3, 100, {"a", "b", "c", "d", "e"}, {"c", "d", "e"}},
      {"bytes",
       10,
       100,
       {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')},
       {std::string(40, 'b'), std::string(40, 'c')}},
      {"one too large", 10, 100, {"a", std::string(101, 'b')}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a file named after it, so no reports carry over from one case to the next.
    MarlinSpool spool(dir.File(c.what), c.maxReports, c.maxBytes);
    // Added in two runs: the older run's reports go first.
    std::vector<std::string> first(c.bodies.begin(), c.bodies.begin() + 1);
    std::vector<std::string> second(c.bodies.begin() + 1, c.bodies.end());
    spool.Append(first);
    // Append returns how many reports the spool now holds, not how many it added: in "within" the
    // second call adds one and returns 2.
    EXPECT_EQ(spool.Append(second), c.kept.size());
    std::vector<std::string> kept;
    for (const MarlinSpool::Entry& e : spool.Load()) kept.push_back(e.body);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(MarlinSpool, OwnerOnlyAtomicAndForgetsDelivered) {
  Testing::TempDir dir;
  // The underscore separates the parts of the file name, so one inside a part is escaped as %5F,
  // just as the slash becomes %2F and cannot start a new directory.
  const std::string path = MarlinSpool::PathFor(dir.path().string(), "f/1_x", "ab");
  EXPECT_EQ(path, dir.path().string() + "/marlin_f%2F1%5Fx_ab.spool");
  MarlinSpool spool(path);
  // A spool whose file does not exist yet reads as empty rather than failing.
  EXPECT_TRUE(spool.Load().empty());
  EXPECT_EQ(spool.Append({"one", "two \"quoted\"\n"}), 2u);
  ASSERT_TRUE(std::filesystem::exists(path));
  if (const auto mode = Testing::FileMode(path)) {
    EXPECT_EQ(*mode & 0777, 0600u);
  }
  EXPECT_EQ(Testing::OthersMayRead(path), false);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto entries = spool.Load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].body, "two \"quoted\"\n");
  EXPECT_NE(entries[0].id, entries[1].id);
  // Ids stay valid across changes: the second entry is removed further down by the id loaded here,
  // after the first has gone.
  spool.Remove(entries[0].id);
  ASSERT_EQ(spool.Load().size(), 1u);
  EXPECT_EQ(spool.Load()[0].body, entries[1].body);
  spool.Remove(entries[1].id);
  EXPECT_FALSE(std::filesystem::exists(path)) << "an empty spool is no file";

  // JSON cut off in the middle must not raise, or one damaged file would stop the caller from
  // loading at all.
  Testing::WriteFile(path, "{\"reports\": [");  // damaged: read as empty
  EXPECT_TRUE(spool.Load().empty());
}

// Two holders of one spool's lock (two handles, here in two threads) never
// hold it at once; the lock is a file of the user's own beside the spool.
TEST(SpoolLock, TwoHoldersTakeTurns) {
  Testing::TempDir dir;
  const std::string spool = dir.File("marlin_f1_x.spool");
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  // Each pass marks itself inside while it holds the lock. Finding the mark already set means that
  // the other thread is inside too, which counts as an overlap.
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      SpoolLock lock(spool);
      // The constructor waits for its turn: the lock is held every time, even though the other
      // thread competes for it.
      EXPECT_TRUE(lock.Held());
      if (inside.exchange(true)) ++overlaps;
      // Gives the other thread a chance to run while the lock is held, so that a lock that fails
      // to exclude would show up.
      std::this_thread::yield();
      // Cleared before the lock's destructor runs at the end of the pass; after the release, the
      // next holder could find a stale mark and count a false overlap.
      inside = false;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(SpoolLockFile(spool), dir.File(".spool.lock"));
  EXPECT_EQ(Testing::OthersMayRead(SpoolLockFile(spool)), false);
}

// Whoever may open the lock file may lock it: one others may open is not
// used, and the spool changes without it.
TEST(SpoolLock, ALockFileOthersMayOpenIsNotUsed) {
  Testing::TempDir dir;
  const std::string spool = dir.File("marlin_f1_x.spool");
  Testing::WriteFile(SpoolLockFile(spool), "");
  ASSERT_TRUE(Testing::LetEveryoneWrite(SpoolLockFile(spool)));
  // Refusing the file is not an error: the constructor returns normally, and Held is how a caller
  // learns that it has no lock.
  EXPECT_FALSE(SpoolLock(spool).Held());
  MarlinSpool changed(spool);
  EXPECT_EQ(changed.Append({"one"}), 1u);
}

// Instances are made from the names under "marlin.", and the id key decides: an empty id still
// makes an instance, a missing one does not. The empty name picks the first in name order, so "a"
// although "b" was configured first. Without a tid of its own, "b" takes the machine's MAC
// address.
TEST(MarlinSystem, InstancesFromConfiguration) {
  Receiver receiver;
  Application app;
  LayeredConfiguration& config = app.Config();
  config.SetString("marlin.b.id", "idb");
  config.SetString("marlin.b.endpoint", receiver.Origin());
  config.SetString("marlin.b.cachemax", "2");
  config.SetString("marlin.a.id", "ida");
  config.SetString("marlin.a.tid", "my-terminal");
  config.SetString("marlin.a.endpoint", receiver.Origin());
  config.SetString("marlin.noid.version", "2");
  config.SetString("marlin.emptyid.id", "");
  config.SetString("marlin.emptyid.endpoint", "http://127.0.0.1:1");
  MarlinSystem system;
  system.Initialize(app);
  EXPECT_EQ(system.GetInstance("emptyid")->GetId(), "");
  EXPECT_EQ(system.GetInstance("")->GetName(), "a");
  EXPECT_EQ(system.GetInstance("a")->GetTid(), "my-terminal");
  EXPECT_EQ(system.GetInstance("b")->GetTid(), config.GetString("system.mac"));
  EXPECT_EQ(system.GetInstance("b")->GetVersion(), "1.0.0.0");
  EXPECT_EQ(system.GetInstance("b")->GetReport()->GetCacheMax(), 2u);
  try {
    system.GetInstance("noid");
    ADD_FAILURE();
  } catch (const NotFoundException& e) {
    EXPECT_EQ(e.Message(), "MarlinInstance [noid] not found");
  }
  // Stop flushes every instance: one post each.
  system.Stop();
  // Two posts for three instances, since "emptyid" points at another endpoint and its post never
  // reaches this receiver.
  EXPECT_EQ(receiver.WaitFor(2).size(), 2u);
  system.Uninitialize();
}

TEST(MarlinSystem, RetryIntervalHasAFloorOfOneSecond) {
  // Configured text, null for a key left unset, and the interval expected in milliseconds. Unset
  // keeps the ten-minute default; a value below 1000 is raised to it, so "999" gives 1000 while
  // "1500" stays as it is.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {nullptr, std::chrono::minutes(10)},
      {"0", 1000ms},
      {"1", 1000ms},
      {"999", 1000ms},
      {"1000", 1000ms},
      {"1500", 1500ms}};
  for (const auto& [value, interval] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    Application app;
    app.Config().SetString("marlin.r.id", "id");
    app.Config().SetString("marlin.r.endpoint", "http://127.0.0.1:1");
    if (value) app.Config().SetString("marlin.r.retryinterval", value);
    MarlinSystem system;
    system.Initialize(app);
    EXPECT_EQ(system.GetInstance("r")->GetReport()->RetryInterval(), interval);
    system.Uninitialize();
  }
}

}  // namespace
}  // namespace Tessel
