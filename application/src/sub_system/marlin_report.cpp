#include "tessel/application/sub_system/marlin_report.h"

#include <json/writer.h>

#include <atomic>
#include <list>
#include <mutex>

#include "tessel/foundation/thread/timer.h"
#include "tessel/platform/http_client.h"
#include "tessel/platform/telemetry_wire.h"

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

class MarlinReportImpl : public std::enable_shared_from_this<MarlinReportImpl> {
 public:
  MarlinReportImpl(std::string endpoint, std::chrono::milliseconds retryInterval)
      : endpoint_(std::move(endpoint)), retryInterval_(retryInterval) {}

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
    std::atomic_store(&request_, std::shared_ptr<const HttpClient::HttpRequestParam>(request));
    HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
    // The task runs on the timer's thread, which the destructor stops first.
    retryTimer_.Add(
        kRetryTask, [this] { RetryFailed(); },
        std::chrono::duration_cast<std::chrono::nanoseconds>(retryInterval_).count(), false, false);
    return true;
  }

  void SetCommon(const std::string& tid, const MarlinFields& fields) {
    if (fields.count(Wire::kTerminalId)) return;
    Json::Value common(Json::objectValue);
    common[Wire::kTerminalId] = tid;
    for (const auto& [name, value] : fields) common[name] = value;
    std::lock_guard<std::mutex> lock(commonMutex_);
    common_ = std::move(common);
  }

  bool Add(const std::string& code, const MarlinFields& fields) {
    if (fields.count(Wire::kEventCode) || fields.count(Wire::kTimestamp)) return false;
    Json::Value event(Json::objectValue);
    event[Wire::kEventCode] = code;
    event[Wire::kTimestamp] = static_cast<Json::Int64>(NowMs());
    for (const auto& [name, value] : fields) event[name] = value;
    std::lock_guard<std::mutex> lock(eventsMutex_);
    events_.append(std::move(event));
    return true;
  }

  bool Tick() {
    if (!Ready()) return false;
    if (++reportCount_ < cacheMax_) return true;
    reportCount_ = 0;
    return Flush();
  }

  bool Flush() {
    auto request = Ready();
    if (!request) return false;
    Json::Value body(Json::objectValue);
    {
      std::scoped_lock lock(commonMutex_, eventsMutex_);
      body[Wire::kCommon] = common_;
      body[Wire::kEvents] = std::move(events_);
      events_ = Json::Value(Json::arrayValue);
    }
    auto text = std::make_shared<const std::string>(Json::StyledWriter().write(body));
    if (text->empty()) return false;
    auto self = shared_from_this();
    HttpClient::HttpPost(*request, *text,
                         [self, text](bool ok, const HttpClient::HttpResponseParam&) {
                           if (!ok) self->KeepFailed(*text);
                         });
    return true;
  }

  void SetCacheMax(uint32_t cacheMax) { cacheMax_ = cacheMax; }
  uint32_t GetCacheMax() const { return cacheMax_; }
  void SetFailedLimit(uint32_t bytes) { failedLimit_ = bytes; }

  size_t FailedCount() {
    std::lock_guard<std::mutex> lock(failedMutex_);
    return failedBodies_.size();
  }

 private:
  std::shared_ptr<const HttpClient::HttpRequestParam> Ready() const {
    auto request = std::atomic_load(&request_);
    if (!request || request->url.empty() || request->headers.empty()) return nullptr;
    return request;
  }

  void KeepFailed(const std::string& body) {
    std::lock_guard<std::mutex> lock(failedMutex_);
    if (static_cast<uint64_t>(failedBytes_) + body.size() > failedLimit_) return;
    failedBodies_.push_back(body);
    failedBytes_ += static_cast<uint32_t>(body.size());
  }

  void RetryFailed() {
    std::list<std::string> pending;
    {
      std::lock_guard<std::mutex> lock(failedMutex_);
      pending.swap(failedBodies_);
      failedBytes_ = 0;
    }
    auto request = Ready();
    std::list<std::string> stillFailing;
    uint64_t bytes = 0;
    for (auto& body : pending) {
      HttpClient::HttpResponseParam response;
      if (request && HttpClient::HttpPost(*request, body, response)) continue;
      bytes += body.size();
      stillFailing.push_back(std::move(body));
    }
    std::lock_guard<std::mutex> lock(failedMutex_);
    // All or none go back, so a full list never keeps only some of a round.
    if (failedBytes_ + bytes > failedLimit_) return;
    failedBodies_.splice(failedBodies_.end(), stillFailing);
    failedBytes_ += static_cast<uint32_t>(bytes);
  }

  const std::string endpoint_;
  const std::chrono::milliseconds retryInterval_;
  std::shared_ptr<const HttpClient::HttpRequestParam> request_;
  std::list<std::string> failedBodies_;
  uint32_t failedBytes_ = 0;
  std::mutex failedMutex_;
  Json::Value common_{Json::objectValue};
  std::mutex commonMutex_;
  Json::Value events_{Json::arrayValue};
  std::mutex eventsMutex_;
  // No initial batch size: until SetCacheMax, every report posts.
  std::atomic<uint32_t> cacheMax_{0};
  std::atomic<uint32_t> failedLimit_{kDefaultFailedLimit};
  std::atomic<uint32_t> reportCount_{0};
  RelativeTimer retryTimer_;
};

MarlinReport::MarlinReport(std::string endpoint, std::chrono::milliseconds retryInterval)
    : impl_(std::make_shared<MarlinReportImpl>(std::move(endpoint), retryInterval)) {}

MarlinReport::~MarlinReport() = default;

bool MarlinReport::Init(const std::string& id, const std::string& version) {
  return impl_->Init(id, version);
}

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

}  // namespace Tessel
