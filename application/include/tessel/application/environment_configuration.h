// Read-only "system.*" keys answered from the operating system.
#pragma once

#include "tessel/foundation/config/configuration.h"

namespace Tessel {

// system.osname, system.kernelname, system.productname, system.osversion,
// system.osarchitecture, system.homedir, system.mac and system.env.NAME,
// computed on every read. Writes raise NotImplementedException.
//
// Threading: any thread.
class EnvironmentConfiguration : public virtual Configuration {
 public:
  EnvironmentConfiguration();
  ~EnvironmentConfiguration() override;

 protected:
  bool GetRaw(const std::string& key, std::string& value) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawList(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawList(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  void RemoveRaw(const std::string& key) override;
};

}  // namespace Tessel
