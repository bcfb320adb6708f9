// Several configurations answering as one, by priority.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/foundation/config/configuration.h"

namespace Tessel {

// Reads ask the layers in ascending priority and take the first answer.
// Writes go to the first writeable layer that already has the key, else to the
// first writeable layer.
//
// Threading: reads and writes from any thread, each layer keeping its own
// lock. The layer list itself is unlocked: add every layer before the
// configuration is shared between threads.
class LayeredConfiguration : public Configuration {
 public:
  LayeredConfiguration();
  ~LayeredConfiguration() override;

  // Among equal priorities the layer added last is asked first. Throws
  // InvalidArgumentException for an empty pointer.
  void Add(std::shared_ptr<Configuration> configuration, bool writeable, int32_t priority);
  void Add(std::shared_ptr<Configuration> configuration, std::string label, bool writeable,
           int32_t priority);
  // The first layer with exactly this label; empty when there is none.
  std::shared_ptr<Configuration> Find(const std::string& label) const;

 protected:
  bool GetRaw(const std::string& key, std::string& value) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawList(const std::string& key, std::vector<std::string>& values) const override;
  void SetRawList(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  // The union of the layers' names, in first-seen order.
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  // Removes the key from the first writeable layer that has it; read-only
  // layers keep theirs.
  void RemoveRaw(const std::string& key) override;

 private:
  struct Layer {
    std::shared_ptr<Configuration> configuration;
    int32_t priority;
    bool writeable;
    std::string label;
  };

  // Throws NotFoundException when no layer is writeable.
  Configuration& WriteTarget(const std::string& key) const;

  std::vector<Layer> layers_;  // ascending priority
};

}  // namespace Tessel
