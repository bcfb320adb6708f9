// The telemetry client of one instance: it batches events and posts them as
// one JSON document per batch; failed posts are kept in memory (within a
// byte limit) and retried on a timer.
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
  // Posts go to `endpoint` ("scheme://host[:port]") + the report path.
  explicit MarlinReport(std::string endpoint,
                        std::chrono::milliseconds retryInterval = std::chrono::minutes(10));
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

 private:
  std::shared_ptr<MarlinReportImpl> impl_;
};

}  // namespace Tessel
