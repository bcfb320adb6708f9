// Telemetry: one report client per configured "marlin.<name>" section.
//
// Threading: the lifecycle on the main thread; the instances it hands out
// from any thread (see MarlinReport).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tessel/application/component.h"
#include "tessel/application/sub_system/marlin_report.h"
#include "tessel/application/subsystem.h"

namespace Tessel {

class MarlinInstance {
 public:
  MarlinInstance(std::string name, std::string id, std::string version, std::string tid,
                 std::shared_ptr<MarlinReport> report);
  ~MarlinInstance();

  const std::string& GetName() const { return name_; }
  const std::string& GetId() const { return id_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetTid() const { return tid_; }
  void SetTid(const std::string& tid) { tid_ = tid; }
  const std::shared_ptr<MarlinReport>& GetReport() const { return report_; }

  // The common block of every later post: "$tid" plus these fields.
  void SetCommonFields(const MarlinFields& fields);
  // Queues the event and posts when the batch is full.
  void Report(const std::string& code, const MarlinFields& fields);
  void Flush();

 private:
  std::string name_;
  MarlinFields commonFields_;
  std::shared_ptr<MarlinReport> report_;
  std::string id_;
  std::string version_;
  std::string tid_;
};

class MarlinSystem : public Subsystem, public Component::MarlinReport {
 public:
  const char* Name() const override { return "MarlinSystem"; }
  // One instance per "marlin.<name>" section with an "id"; each first sends
  // what an earlier run spooled.
  void Initialize(Application& app) override;
  // Spools what is still undelivered once posts in flight have ended.
  void Uninitialize() override;
  // Flushes every instance.
  void Stop() override;

  MarlinInstance* GetInstance(const std::string& name) override;

 private:
  std::map<std::string, std::shared_ptr<MarlinInstance>> instances_;
};

}  // namespace Tessel
