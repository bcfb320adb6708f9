#include "tessel/application/sub_system/marlin_system.h"

#include <algorithm>

#include "sub_system/marlin_spool.h"
#include "tessel/application/application.h"
#include "tessel/application/named_instance.h"
#include "tessel/foundation/config/configuration_view.h"
#include "tessel/foundation/log.h"
#include "tessel/platform/http_client.h"

#ifndef TESSEL_MARLIN_ENDPOINT
#error "the build must define TESSEL_MARLIN_ENDPOINT, the default telemetry origin"
#endif

namespace Tessel {

constexpr uint32_t kRetryIntervalMs = 10 * 60 * 1000;
// Shorter periods would only keep a core busy.
constexpr uint32_t kMinRetryIntervalMs = 1000;

MarlinInstance::MarlinInstance(std::string name, std::string id, std::string version,
                               std::string tid, std::shared_ptr<Tessel::MarlinReport> report)
    : name_(std::move(name)),
      report_(std::move(report)),
      id_(std::move(id)),
      version_(std::move(version)),
      tid_(std::move(tid)) {}

// A second UnInitHttp after the subsystem's own is intended: the client
// ignores calls beyond its count.
MarlinInstance::~MarlinInstance() { HttpClient::HttpInit::UnInitHttp(); }

void MarlinInstance::SetCommonFields(const MarlinFields& fields) {
  commonFields_ = fields;
  report_->SetCommon(tid_, fields);
}

void MarlinInstance::Report(const std::string& code, const MarlinFields& fields) {
  // A refused event still counts towards the batch.
  report_->Add(code, fields);
  report_->Tick();
}

void MarlinInstance::Flush() { report_->Flush(); }

void MarlinSystem::Initialize(Application& app) {
  LayeredConfiguration& config = app.Config();
  std::vector<std::string> names;
  config.Keys("marlin", names);
  for (const std::string& name : names) {
    ConfigurationView view("marlin." + name, config);
    if (!view.Has("id")) continue;
    std::string tid = view.GetString("tid", "");
    std::string version = view.GetString("version", "1.0.0.0");
    std::string id = view.GetString("id");
    // The service refuses such posts, but the application still finds its
    // instance.
    if (id.empty()) TESSEL_LOG(2) << "Marlin [" << name << "] id is empty";
    auto report = std::make_shared<Tessel::MarlinReport>(
        view.GetString("endpoint", TESSEL_MARLIN_ENDPOINT),
        std::chrono::milliseconds(
            std::max(view.GetUInt("retryinterval", kRetryIntervalMs), kMinRetryIntervalMs)),
        name);
    auto instance = std::make_shared<MarlinInstance>(name, id, version, tid, report);
    if (uint32_t cacheMax = view.GetUInt("cachemax", 0)) report->SetCacheMax(cacheMax);
    if (uint32_t limit = view.GetUInt("cachefaildata_upper_limit", 0))
      report->SetFailedLimit(limit);
    // Per name and id: reports spooled under another id would be posted
    // with the wrong one.
    report->UseSpool(MarlinSpool::PathFor(config.GetString("application.datapath"), name, id));
    report->Init(id, version);
    if (tid.empty()) {
      tid = config.GetString("system.mac");
      instance->SetTid(tid);
    }
    instances_.emplace(name, instance);
    TESSEL_LOG(1) << "Initialize Marlin [" << name << "] id : " << id << " version : " << version
                  << " tid : " << tid << " cachemax : " << report->GetCacheMax();
    if (size_t spooled = report->SendSpooled())
      TESSEL_LOG(1) << "Marlin [" << name << "] sending " << spooled << " spooled reports";
  }
}

void MarlinSystem::Stop() {
  for (const auto& [name, instance] : instances_) instance->GetReport()->Flush();
}

void MarlinSystem::Uninitialize() {
  // The last UnInit lets every post in flight end first.
  for (const auto& [name, instance] : instances_) instance->GetReport()->UnInit();
  for (const auto& [name, instance] : instances_) {
    size_t spooled = instance->GetReport()->SpoolUndelivered();
    TESSEL_LOG(spooled ? 2 : 1) << "Marlin [" << name << "] reports spooled : " << spooled;
  }
}

MarlinInstance* MarlinSystem::GetInstance(const std::string& name) {
  return FindNamedInstance(instances_, name, "MarlinInstance").get();
}

}  // namespace Tessel
