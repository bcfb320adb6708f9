// Telemetry against a receiver on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "tessel/application/application.h"
#include "tessel/application/sub_system/marlin_report.h"
#include "tessel/application/sub_system/marlin_system.h"
#include "tessel/foundation/exception.h"
#include "tessel/testing/report_receiver.h"
#include "tessel/testing/threads.h"

namespace Tessel {
namespace {

using namespace std::chrono_literals;

using Receiver = Testing::ReportReceiver;

class MarlinReportTest : public ::testing::Test {
 protected:
  void SetUp() override { report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 50ms); }
  void TearDown() override {
    report_->UnInit();
    report_.reset();
  }
  Receiver receiver_;
  std::unique_ptr<MarlinReport> report_;
};

TEST_F(MarlinReportTest, EveryReportPostsWithCacheOfOne) {
  report_->SetCacheMax(1);
  report_->Init("0123456789abcdef0123456789abcdef", "1.0.0");
  report_->SetCommon("AA:BB", {{"os", Json::Value("linux")}});
  ASSERT_TRUE(report_->Add("kestrel_ssd_update", {{"update_result", Json::Value(0)}}));
  ASSERT_TRUE(report_->Tick());
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["X-Marlin-Appid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(got[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(got[0].headers["X-Marlin-Ver"], "1.0.0");
  EXPECT_FALSE(got[0].headers["X-Marlin-Time"].empty());
  const Json::Value& body = got[0].json;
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
  EXPECT_FALSE(report_->Flush());  // not initialised yet
  report_->Init("id", "1");
  EXPECT_TRUE(report_->Flush());
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].json["$sp"].isArray());
  EXPECT_EQ(got[0].json["$sp"].size(), 0u);
}

TEST_F(MarlinReportTest, FailedBodiesAreKeptWithinTheLimitAndRetried) {
  receiver_.SetStatus(500);
  report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 24h);  // no retry yet
  report_->Init("id", "1");
  // An empty flush is a 33-byte body; a limit of 50 keeps only the first.
  report_->SetFailedLimit(50);
  report_->Flush();
  report_->Flush();
  receiver_.WaitFor(2, true);
  ASSERT_TRUE(Testing::Eventually([&] { return report_->FailedCount() == 1; }));

  // A short retry period delivers kept bodies once the server recovers.
  report_ = std::make_unique<MarlinReport>(receiver_.Origin(), 50ms);
  report_->Init("id", "1");
  report_->Flush();
  receiver_.WaitFor(3, true);
  receiver_.SetStatus(200);
  auto got = receiver_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(Testing::Eventually([&] { return report_->FailedCount() == 0; }));
}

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
  MarlinSystem system;
  system.Initialize(app);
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
  EXPECT_EQ(receiver.WaitFor(2).size(), 2u);
  system.Uninitialize();
}

}  // namespace
}  // namespace Tessel
