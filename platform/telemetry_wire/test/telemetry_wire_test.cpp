/*
 * Runs CheckReport on a well-formed post and on copies spoiled in one place. Since the failures
 * share one error code, the message is what shows which check refused the post.
 */
#include "tessel/platform/telemetry_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace Tessel::TelemetryWire {
namespace {

using ::testing::HasSubstr;

// The baseline for both tests. It has to pass CheckReport as it stands, or the spoiled cases would
// fail for a reason other than their own.
ReportPost WellFormed() {
  ReportPost post;
  post.appId = "0123456789abcdef0123456789abcdef";
  post.time = "1700000000000";
  post.version = "1.0.0";
  post.contentType = "application/json";
  post.body = R"({"$cp": {"$tid": "AA:BB"}, "$sp": [{"$code": "e", "$ts": 1, "n": 2}]})";
  return post;
}

TEST(TelemetryWire, WellFormedPostsPass) {
  ReportPost post = WellFormed();
  Json::Value body;
  EXPECT_TRUE(CheckReport(post, body).Ok());
  // "n" is not part of the wire format: this shows that additional event members are accepted and
  // that the parsed body reaches the caller.
  EXPECT_EQ(body[kEvents][0]["n"].asInt(), 2);

  // No version header, an empty common block and no events are all fine.
  post.version.reset();
  post.body = R"({"$cp": {}, "$sp": []})";
  EXPECT_TRUE(CheckReport(post, body).Ok());
}

// Each row breaks the post so that one particular check trips. "extra member" has both blocks but
// size 3, while "no events" has size 2 and fails on the missing "$sp". "too deep" nests 5000
// arrays, past the reader's depth limit; the reader throws, and the exception has to come back as
// an ordinary "body is not JSON" status. The lambdas capture nothing, which is what lets them
// convert to the plain function pointer in Case.
TEST(TelemetryWire, MalformedPostsSayWhy) {
  struct Case {
    const char* what;
    void (*spoil)(ReportPost&);
    const char* reason;
  } cases[] = {
      {"no id", [](ReportPost& p) { p.appId.reset(); }, "missing X-Marlin-Appid"},
      {"empty id", [](ReportPost& p) { p.appId = ""; }, "missing X-Marlin-Appid"},
      {"text/plain", [](ReportPost& p) { p.contentType = "text/plain"; }, "Content-Type is not"},
      {"no content type", [](ReportPost& p) { p.contentType.reset(); }, "Content-Type is not"},
      {"no time", [](ReportPost& p) { p.time.reset(); }, "X-Marlin-Time is not"},
      {"time in seconds.ms", [](ReportPost& p) { p.time = "1700000000.5"; },
       "X-Marlin-Time is not"},
      {"empty version", [](ReportPost& p) { p.version = ""; }, "empty X-Marlin-Ver"},
      {"not JSON", [](ReportPost& p) { p.body = "{\"$cp\": "; }, "body is not JSON"},
      {"too deep", [](ReportPost& p) { p.body = std::string(5000, '[') + std::string(5000, ']'); },
       "body is not JSON"},
      {"array body", [](ReportPost& p) { p.body = "[]"; }, "must hold exactly"},
      {"extra member", [](ReportPost& p) { p.body = R"({"$cp": {}, "$sp": [], "x": 1})"; },
       "must hold exactly"},
      {"no events", [](ReportPost& p) { p.body = R"({"$cp": {}, "$x": []})"; },
       "must hold exactly"},
      {"common not object", [](ReportPost& p) { p.body = R"({"$cp": [], "$sp": []})"; },
       "\"$cp\" is not an object"},
      {"common without tid", [](ReportPost& p) { p.body = R"({"$cp": {"os": "x"}, "$sp": []})"; },
       "lacks a \"$tid\""},
      {"numeric tid", [](ReportPost& p) { p.body = R"({"$cp": {"$tid": 1}, "$sp": []})"; },
       "lacks a \"$tid\""},
      {"events not array", [](ReportPost& p) { p.body = R"({"$cp": {}, "$sp": {}})"; },
       "\"$sp\" is not an array"},
      {"event not object", [](ReportPost& p) { p.body = R"({"$cp": {}, "$sp": [1]})"; },
       "an event lacks"},
      {"event without code", [](ReportPost& p) { p.body = R"({"$cp": {}, "$sp": [{"$ts": 1}]})"; },
       "an event lacks"},
      {"text timestamp",
       [](ReportPost& p) { p.body = R"({"$cp": {}, "$sp": [{"$code": "e", "$ts": "1"}]})"; },
       "an event lacks"},
  };
  for (const Case& c : cases) {
    // Built afresh for each row, so that one row's damage does not carry over into the next.
    ReportPost post = WellFormed();
    c.spoil(post);
    Json::Value body;
    const Sys::Status status = CheckReport(post, body);
    EXPECT_EQ(status.Code(), std::errc::bad_message) << c.what;
    // The reasons are fragments, matched as substrings, because the JSON failures append the
    // parser's own wording.
    EXPECT_THAT(status.Message(), HasSubstr(c.reason)) << c.what;
  }
}

}  // namespace
}  // namespace Tessel::TelemetryWire
