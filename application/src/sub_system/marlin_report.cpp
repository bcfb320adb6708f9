/*
 * Collects events as JSON, posts them in batches together with a common block, and keeps the
 * bodies whose post failed. Add queues events; Tick or Flush turns the queue into one post; a
 * failed body waits in memory for the retry timer, and SpoolUndelivered moves what is left into a
 * spool file that SendSpooled posts later. Init has to run before anything can be posted, and
 * UseSpool before the first post. The public class only forwards to a shared implementation, which
 * callbacks of pending posts keep alive.
 */
#include "tessel/application/sub_system/marlin_report.h"

#include <json/writer.h>

#include <atomic>
#include <list>
#include <vector>

#include "sub_system/marlin_spool.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/thread/timer.h"
#include "tessel/platform/http_client.h"
#include "tessel/platform/telemetry_wire.h"
#include "tessel/sys/mutex.h"

namespace Tessel {
namespace {

namespace Wire = TelemetryWire;

constexpr const char* kRetryTask = "MarlinReportFailDataTask";
constexpr uint32_t kDefaultFailedLimit = 512u * 1024 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Has to be owned by a shared_ptr: Flush and SendSpooled call shared_from_this so that their
// callbacks can still use the object after the MarlinReport is gone.
class MarlinReportImpl : public std::enable_shared_from_this<MarlinReportImpl> {
 public:
  MarlinReportImpl(std::string endpoint, std::chrono::milliseconds retryInterval, std::string name)
      : endpoint_(std::move(endpoint)), retryInterval_(retryInterval), name_(std::move(name)) {}

  ~MarlinReportImpl() {
    retryTimer_.Remove(kRetryTask);
    retryTimer_.Stop();
  }

  bool Init(const std::string& id, const std::string& version) {
    auto request = std::make_shared<HttpClient::HttpRequestParam>();
    request->url = endpoint_ + Wire::kReportPath;
    request->headers[Wire::kAppIdHeader] = id;
    request->headers[Wire::kContentTypeHeader] = Wire::kContentType;
    // The time of Init, on every post: the service expects it unchanged.
    request->headers[Wire::kTimeHeader] = std::to_string(NowMs());
    if (!version.empty()) request->headers[Wire::kVersionHeader] = version;
    // Stored only when complete and const from then on, so a thread in Ready sees either no
    // request or a finished one, without a lock.
    std::atomic_store(&request_, std::shared_ptr<const HttpClient::HttpRequestParam>(request));
    HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
    // The task runs on the timer's thread, which the destructor stops first.
    retryTimer_.Add(
        kRetryTask, [this] { RetryFailed(); },
        std::chrono::duration_cast<std::chrono::nanoseconds>(retryInterval_).count(), false, false);
    return true;
  }

  void SetCommon(const std::string& tid, const MarlinFields& fields) {
    // A field that would replace the terminal id rejects the whole call, and the former common
    // block stays.
    if (fields.count(Wire::kTerminalId)) return;
    Json::Value common(Json::objectValue);
    common[Wire::kTerminalId] = tid;
    for (const auto& [name, value] : fields) common[name] = value;
    MutexLock lock(commonMutex_);
    common_ = std::move(common);
  }

  bool Add(const std::string& code, const MarlinFields& fields) {
    // These two names are set here; an event that brings its own is refused and nothing is queued.
    if (fields.count(Wire::kEventCode) || fields.count(Wire::kTimestamp)) return false;
    Json::Value event(Json::objectValue);
    event[Wire::kEventCode] = code;
    event[Wire::kTimestamp] = static_cast<Json::Int64>(NowMs());
    for (const auto& [name, value] : fields) event[name] = value;
    MutexLock lock(eventsMutex_);
    events_.append(std::move(event));
    return true;
  }

  bool Tick() {
    if (!Ready()) return false;
    // With a batch size of 3, two calls only count and return true, and the third resets the count
    // and posts. With 0 the test fails at once, so every call posts.
    if (++reportCount_ < cacheMax_) return true;
    reportCount_ = 0;
    return Flush();
  }

  // True means the post was handed to the HTTP client, not that it arrived; a failure shows up
  // later in the callback. It posts even when no events are queued, with the common block alone.
  bool Flush() {
    auto request = Ready();
    if (!request) return false;
    Json::Value body(Json::objectValue);
    {
      // Both blocks are taken under both locks, so a body pairs the events with the common block
      // of that moment. Writing the JSON and posting happen after the locks are released.
      MutexLock common(commonMutex_);
      MutexLock events(eventsMutex_);
      body[Wire::kCommon] = common_;
      body[Wire::kEvents] = std::move(events_);
      // A moved-from value need not be an array any more, and Add appends to it.
      events_ = Json::Value(Json::arrayValue);
    }
    // Remembered with the body so that SpoolUndelivered can leave out posts without events,
    // without parsing the text again.
    const bool hasEvents = !body[Wire::kEvents].empty();
    // Shared with the callback, which needs the text again if the post fails.
    auto text = std::make_shared<const std::string>(Json::StyledWriter().write(body));
    if (text->empty()) return false;
    auto self = shared_from_this();
    HttpClient::HttpPost(
        *request, *text,
        [self, text, hasEvents](bool ok, const HttpClient::HttpResponseParam& response) {
          if (ok) return;
          self->LogFailure(response);
          self->KeepFailed({*text, 0, hasEvents});
        });
    return true;
  }

  void UseSpool(const std::string& path) { spool_ = std::make_shared<MarlinSpool>(path); }

  // Returns how many posts were started. An entry leaves the file only after its post succeeded,
  // so a crash before that keeps the report, and one delivered just before the crash is sent
  // again.
  size_t SendSpooled() {
    auto request = Ready();
    if (!spool_ || !request) return 0;
    std::vector<MarlinSpool::Entry> entries = spool_->Load();
    auto self = shared_from_this();
    for (MarlinSpool::Entry& entry : entries) {
      auto body = std::make_shared<const std::string>(std::move(entry.body));
      const uint64_t id = entry.id;
      HttpClient::HttpPost(
          *request, *body,
          [self, body, id](bool ok, const HttpClient::HttpResponseParam& response) {
            if (ok) {
              self->spool_->Remove(id);
              return;
            }
            self->LogFailure(response);
            // Keeping the id lets a later retry remove the entry from the spool, and stops
            // SpoolUndelivered from adding it a second time.
            self->KeepFailed({*body, id, true});
          });
    }
    return entries.size();
  }

  // Ends the retries, takes every kept body out of memory and appends the ones worth saving to the
  // spool. Returns the number of reports the spool then holds, or 0 without a spool, in which case
  // the bodies are dropped.
  size_t SpoolUndelivered() {
    // A retry round still running would deliver what is being spooled.
    retryTimer_.Remove(kRetryTask);
    retryTimer_.Stop();
    std::list<Failed> failed;
    {
      MutexLock lock(failedMutex_);
      // Swapped out so that the file work below runs without the lock that callbacks need in
      // KeepFailed.
      failed.swap(failedBodies_);
      failedBytes_ = 0;
    }
    if (!spool_) return 0;
    // Reports loaded from the spool are still in it; a post without events
    // carries only the common block, which every later post repeats.
    std::vector<std::string> bodies;
    for (Failed& f : failed) {
      if (f.spoolId == 0 && f.hasEvents) bodies.push_back(std::move(f.body));
    }
    return spool_->Append(bodies);
  }

  std::chrono::milliseconds RetryInterval() const { return retryInterval_; }

  void SetCacheMax(uint32_t cacheMax) { cacheMax_ = cacheMax; }
  uint32_t GetCacheMax() const { return cacheMax_; }
  void SetFailedLimit(uint32_t bytes) { failedLimit_ = bytes; }

  size_t FailedCount() {
    MutexLock lock(failedMutex_);
    return failedBodies_.size();
  }

 private:
  // Gives the request every post uses, or null until Init has stored one with a URL and headers.
  std::shared_ptr<const HttpClient::HttpRequestParam> Ready() const {
    auto request = std::atomic_load(&request_);
    if (!request || request->url.empty() || request->headers.empty()) return nullptr;
    return request;
  }

  // A body whose post failed; spoolId is its entry when it came from the
  // spool, else 0.
  struct Failed {
    std::string body;
    uint64_t spoolId;
    bool hasEvents;
  };

  void LogFailure(const HttpClient::HttpResponseParam& response) const {
    TESSEL_LOG(2) << "Marlin [" << name_ << "] post failed : "
                  << (response.error.empty() ? "status " + std::to_string(response.status)
                                             : response.error);
  }

  // Keeps a body for the next retry unless it would pass the limit; then the new body is dropped
  // and the older ones stay. With a limit of 100 and 80 bytes held, a body of 20 still fits and
  // one of 21 does not.
  void KeepFailed(Failed failed) {
    MutexLock lock(failedMutex_);
    // Added in 64 bits, since the sum could wrap in 32 and slip under the limit.
    if (static_cast<uint64_t>(failedBytes_) + failed.body.size() > failedLimit_) return;
    failedBytes_ += static_cast<uint32_t>(failed.body.size());
    failedBodies_.push_back(std::move(failed));
  }

  // One retry round, on the timer's thread: takes the whole list, posts the bodies one after
  // another without holding the lock, and puts back those that failed again. Callbacks may add new
  // failures meanwhile.
  void RetryFailed() {
    std::list<Failed> pending;
    {
      MutexLock lock(failedMutex_);
      pending.swap(failedBodies_);
      failedBytes_ = 0;
    }
    auto request = Ready();
    std::list<Failed> stillFailing;
    uint64_t bytes = 0;
    for (auto& failed : pending) {
      HttpClient::HttpResponseParam response;
      // Without a request nothing is tried, and the body counts as still failing.
      if (request && HttpClient::HttpPost(*request, failed.body, response)) {
        if (failed.spoolId != 0 && spool_) spool_->Remove(failed.spoolId);
        continue;
      }
      if (request) LogFailure(response);
      bytes += failed.body.size();
      stillFailing.push_back(std::move(failed));
    }
    // New failures may have used up the room during the round. With a limit of 100, 50 new bytes
    // and 60 returning ones make 110, so the 60 are let go; those loaded from the spool are still
    // in its file.
    MutexLock lock(failedMutex_);
    // All or none go back, so a full list never keeps only some of a round.
    if (failedBytes_ + bytes > failedLimit_) return;
    failedBodies_.splice(failedBodies_.end(), stillFailing);
    // Fits in 32 bits, because the check above bounds the sum by failedLimit_.
    failedBytes_ += static_cast<uint32_t>(bytes);
  }

  const std::string endpoint_;
  const std::chrono::milliseconds retryInterval_;
  const std::string name_;
  // Set before the first post, never changed after.
  std::shared_ptr<MarlinSpool> spool_;
  // Read and written only through atomic_load and atomic_store.
  std::shared_ptr<const HttpClient::HttpRequestParam> request_;
  Mutex failedMutex_;
  std::list<Failed> failedBodies_ TESSEL_GUARDED_BY(failedMutex_);
  // The sum of the body sizes in failedBodies_; whoever changes one changes the other under the
  // same lock.
  uint32_t failedBytes_ TESSEL_GUARDED_BY(failedMutex_) = 0;
  // Taken before eventsMutex_ where both are held.
  Mutex commonMutex_;
  Json::Value common_ TESSEL_GUARDED_BY(commonMutex_){Json::objectValue};
  Mutex eventsMutex_;
  Json::Value events_ TESSEL_GUARDED_BY(eventsMutex_){Json::arrayValue};
  // No initial batch size: until SetCacheMax, every report posts.
  std::atomic<uint32_t> cacheMax_{0};
  std::atomic<uint32_t> failedLimit_{kDefaultFailedLimit};
  std::atomic<uint32_t> reportCount_{0};
  RelativeTimer retryTimer_;
};

MarlinReport::MarlinReport(std::string endpoint, std::chrono::milliseconds retryInterval,
                           std::string name)
    : impl_(std::make_shared<MarlinReportImpl>(std::move(endpoint), retryInterval,
                                               std::move(name))) {}

// Drops one reference only; the implementation goes when the last pending callback has let go of
// its own.
MarlinReport::~MarlinReport() = default;

bool MarlinReport::Init(const std::string& id, const std::string& version) {
  return impl_->Init(id, version);
}

// Undoes only the InitHttp call of Init; the retry timer goes on until SpoolUndelivered or the
// implementation's destructor stops it.
void MarlinReport::UnInit() { HttpClient::HttpInit::UnInitHttp(); }

void MarlinReport::SetCommon(const std::string& tid, const MarlinFields& fields) {
  impl_->SetCommon(tid, fields);
}

bool MarlinReport::Add(const std::string& code, const MarlinFields& fields) {
  return impl_->Add(code, fields);
}

bool MarlinReport::Tick() { return impl_->Tick(); }

bool MarlinReport::Flush() { return impl_->Flush(); }

void MarlinReport::SetCacheMax(uint32_t cacheMax) { impl_->SetCacheMax(cacheMax); }

uint32_t MarlinReport::GetCacheMax() const { return impl_->GetCacheMax(); }

void MarlinReport::SetFailedLimit(uint32_t bytes) { impl_->SetFailedLimit(bytes); }

size_t MarlinReport::FailedCount() const { return impl_->FailedCount(); }

void MarlinReport::UseSpool(const std::string& path) { impl_->UseSpool(path); }

size_t MarlinReport::SendSpooled() { return impl_->SendSpooled(); }

size_t MarlinReport::SpoolUndelivered() { return impl_->SpoolUndelivered(); }

std::chrono::milliseconds MarlinReport::RetryInterval() const { return impl_->RetryInterval(); }

}  // namespace Tessel
