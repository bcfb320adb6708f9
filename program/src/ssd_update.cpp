#include "ssd_update.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "flasher.h"
#include "power.h"
#include "shutdown_inhibitor.h"
#include "tessel/application/sub_system/marlin_system.h"
#include "tessel/application/sub_system/singleton_system.h"
#include "tessel/application/termination_signals.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/string/string_util.h"

namespace {

constexpr const char* kFlasher = "UpgradeFW_SBFK6R9T.exe";
constexpr const char* kEvent = "kestrel_ssd_update";
constexpr const char* kAppIds[] = {SSDUPDATE_APPID_DEV, SSDUPDATE_APPID_TEST,
                                   SSDUPDATE_APPID_RELEASE};
constexpr const char* kResults[] = {"固件刷新成功", "固件刷新失敗", "未偵測到指定的SSD"};
// Spelled so on purpose: log readers search for this exact word.
constexpr const char* kUnknownResult = "unkown";

}  // namespace

int SSDUpdate::RunMode() {
  std::string mode = Config().GetString("system.env.runmode", "release");
  Tessel::ToLower(mode);
  if (mode == "dev") return 0;
  if (mode == "test") return 1;
  return 2;
}

void SSDUpdate::OnAfterLoadConfiguration() {
  std::shared_ptr<Tessel::Configuration> internal = Config().Find("INTERNAL");
  internal->SetString("marlin.f1.id", kAppIds[RunMode()]);
  internal->SetString("marlin.f1.version", "1.0.0");
  internal->SetInt("marlin.f1.cachemax", 1);
  // Two flashers writing one drive at once is how firmware gets corrupted:
  // one copy per machine, wherever each is installed. A configuration file
  // may still turn this off.
  internal->SetString("application.singleton", "true");
  internal->SetString("application.singletonname", "SSDUpdate");
}

void SSDUpdate::KeepGuardWhileFlasherRuns(int32_t pid) {
  if (Tessel::SingletonSystem::EventName(Config()).empty()) return;
  auto* guard = dynamic_cast<Tessel::SingletonSystem*>(GetApplicationSingleton());
  if (!guard || !guard->KeepWhileRunning(pid)) {
    TESSEL_LOG(2) << "cannot keep the single-instance name for " << kFlasher
                  << ": should this copy end before it, another copy could start a second one";
  }
}

Tessel::Sys::Status SSDUpdate::EnoughPower() {
  int minimum = Power::kDefaultMinBattery;
  try {
    minimum = Config().GetInt("power.minbattery", Power::kDefaultMinBattery);
  } catch (const Tessel::SyntaxException&) {
    TESSEL_LOG(2) << "power.minbattery is not a number, " << minimum << " applies";
  }
  if (std::optional<std::string> why = Power::WhyNotNow(Power::Read(), minimum)) {
    return Tessel::Sys::Status::Failed(std::errc::resource_unavailable_try_again, *why);
  }
  return {};
}

int SSDUpdate::Main(const std::vector<std::string>&) {
  std::string commandLine = kFlasher;
  TESSEL_LOG(1) << "commline : " << commandLine;

  std::string dir = Config().GetString("application.dir");
  // Cutting a firmware write short can break the drive, and an outcome not
  // yet reported is lost: a request to terminate waits for both.
  deferredSignals_ = std::make_unique<Tessel::TerminationSignals>(
      [noted = std::make_shared<std::atomic<bool>>(false)](int request) {
        if (noted->exchange(true)) return;
        TESSEL_LOG(2) << "received " << TerminationRequestName(request)
                      << ", will exit once the flasher has finished";
      });

  Flasher flasher;
  Tessel::Sys::Status started = EnoughPower();
  std::unique_ptr<ShutdownInhibitor> inhibitor;
  // Handed over before the flasher's first instruction: there is no moment
  // in which this copy could be gone and the name free while it runs.
  if (started.Ok()) {
    inhibitor = std::make_unique<ShutdownInhibitor>();
    started = flasher.Start(dir, kFlasher, [&](int32_t pid) {
      inhibitor->SetFlasher(pid);
      KeepGuardWhileFlasherRuns(pid);
    });
  }
  const bool ok = started.Ok();
  if (ok) {
    uint32_t code = flasher.Wait();
    inhibitor.reset();
    const char* meaning = code < 3 ? kResults[code] : kUnknownResult;
    TESSEL_LOG(1) << "return code : " << static_cast<unsigned long>(code) << " mean : " << meaning;
    if (code == 0 || code == 1) {
      Tessel::MarlinInstance* f1 = GetMarlinReport()->GetInstance("f1");
      Tessel::MarlinFields fields;
      f1->SetCommonFields(fields);
      fields["update_result"] = Json::Value(static_cast<int>(code));
      GetMarlinReport()->GetInstance("f1")->Report(kEvent, fields);
      GetMarlinReport()->GetInstance("f1")->Flush();
    }
  } else {
    inhibitor.reset();
    TESSEL_LOG(3) << "cannot start " << kFlasher << " : " << started.Message();
  }
  TESSEL_LOG(1) << "commentResult : " << std::boolalpha << ok;
  // Whether the flasher ran, for Run's caller; the process status stays 0.
  return ok ? 1 : 0;
}
