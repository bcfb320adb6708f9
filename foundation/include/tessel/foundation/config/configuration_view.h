// One section of another configuration, read with short keys.
#pragma once

#include <string>
#include <vector>

#include "tessel/foundation/config/configuration.h"

namespace Tessel {

// Key k reads prefix + "." + k of the parent and, when that has no value, k
// itself, so a section falls back to the same-named top-level key. Writes,
// list reads, enumeration and removal use the prefixed key only.
//
// The view holds no data and no ownership: the parent must outlive it. Its
// calls reach the parent's store directly, without the parent's mutex.
//
// Threading: as the parent's store: any thread, with the view's own lock
// around each public call.
class ConfigurationView : public Configuration {
 public:
  ConfigurationView(std::string prefix, Configuration& parent);
  ~ConfigurationView() override;

 protected:
  bool GetRaw(const std::string& key, std::string& value) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawList(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawList(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  void RemoveRaw(const std::string& key) override;

 private:
  std::string Translate(const std::string& key) const;

  std::string prefix_;
  Configuration* parent_;
};

}  // namespace Tessel
