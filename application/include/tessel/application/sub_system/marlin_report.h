// The telemetry client of one instance: it batches events and posts them as
// one JSON document per batch; failed posts are kept in memory (within a
// byte limit) and retried on a timer. With a spool, reports still undelivered
// when the client stops are kept on disk for the next run.
//
// Threading: every member function from any thread; post completions run on
// the HTTP client's threads and retries on the report's own timer thread,
// none under a lock that a caller could wait on.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Tessel {

class MarlinReportImpl;

using MarlinFields = std::map<std::string, Json::Value>;

class MarlinReport {
 public:
  // Posts go to `endpoint` ("scheme://host[:port]") + the report path;
  // `name` tells instances apart in the log.
  explicit MarlinReport(std::string endpoint,
                        std::chrono::milliseconds retryInterval = std::chrono::minutes(10),
                        std::string name = "");
  // Discards unsent events and failed bodies.
  ~MarlinReport();
  MarlinReport(const MarlinReport&) = delete;
  MarlinReport& operator=(const MarlinReport&) = delete;

  // Fixes the request headers and starts the retry task; always true.
  bool Init(const std::string& id, const std::string& version);
  // Lets posts in flight finish (for a bounded time).
  void UnInit();

  // Replaces the common block; a "$tid" among the fields makes it a no-op.
  void SetCommon(const std::string& tid, const MarlinFields& fields);
  // Queues an event; false (and nothing queued) when the fields use "$code"
  // or "$ts".
  bool Add(const std::string& code, const MarlinFields& fields);
  // Counts a report; every cacheMax-th one flushes.
  bool Tick();
  // Posts the common block and every queued event, even when there is none.
  bool Flush();

  void SetCacheMax(uint32_t cacheMax);
  uint32_t GetCacheMax() const;
  void SetFailedLimit(uint32_t bytes);

  // Bodies waiting for the next retry; for tests and diagnostics.
  size_t FailedCount() const;
  std::chrono::milliseconds RetryInterval() const;

  // Keeps undelivered reports in the file at `path`; before the first post.
  void UseSpool(const std::string& path);
  // After Init: posts the spooled reports, each dropped from the spool once
  // delivered. How many there were.
  size_t SendSpooled();
  // Stops retrying and adds the reports (posts with events) still
  // undelivered to the spool; after UnInit, so that posts in flight have
  // ended. How many reports the spool holds afterwards.
  size_t SpoolUndelivered();

 private:
  std::shared_ptr<MarlinReportImpl> impl_;
};

}  // namespace Tessel
