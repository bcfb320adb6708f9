/*
 * Stacks several configurations and makes them look like one. The layers are kept in ascending
 * priority number, and a read takes the first layer that has the key, so a lower number wins.
 * Writes go to a single writeable layer picked by WriteTarget, while enumeration merges the names
 * of all layers.
 */
#include "tessel/foundation/config/layered_configuration.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "tessel/foundation/exception.h"

namespace Tessel {

LayeredConfiguration::LayeredConfiguration() = default;
LayeredConfiguration::~LayeredConfiguration() = default;

void LayeredConfiguration::Add(std::shared_ptr<Configuration> configuration, bool writeable,
                               int32_t priority) {
  Add(std::move(configuration), std::string(), writeable, priority);
}

void LayeredConfiguration::Add(std::shared_ptr<Configuration> configuration, std::string label,
                               bool writeable, int32_t priority) {
  // The other methods use the pointer unchecked, so an empty one must not get in.
  if (!configuration) TESSEL_THROW(InvalidArgumentException, "empty configuration layer", label);
  // Inserting before equals lets the latest of them win: adding priority 10 to layers 0, 10 and 20
  // puts the new one second.
  auto before = std::find_if(layers_.begin(), layers_.end(),
                             [priority](const Layer& layer) { return layer.priority >= priority; });
  layers_.insert(before, Layer{std::move(configuration), priority, writeable, std::move(label)});
}

// If labels repeat, the layer searched first is returned. An empty label finds the first layer
// added without one.
std::shared_ptr<Configuration> LayeredConfiguration::Find(const std::string& label) const {
  for (const Layer& layer : layers_) {
    if (layer.label == label) return layer.configuration;
  }
  return nullptr;
}

bool LayeredConfiguration::GetRaw(const std::string& key, std::string& value) const {
  for (const Layer& layer : layers_) {
    if (layer.configuration->GetRaw(key, value)) return true;
  }
  return false;
}

bool LayeredConfiguration::GetRawList(const std::string& key,
                                      std::vector<std::string>& values) const {
  for (const Layer& layer : layers_) {
    // The list comes whole from one layer; lists of different layers are not joined.
    if (layer.configuration->GetRawList(key, values)) return true;
  }
  return false;
}

// Prefers the first writeable layer that already has the key, so that a value is changed where it
// lives; otherwise the first writeable one takes it. Read-only layers are passed over even if they
// have the key, so an earlier one still decides what is read.
Configuration& LayeredConfiguration::WriteTarget(const std::string& key) const {
  const Layer* firstWriteable = nullptr;
  for (const Layer& layer : layers_) {
    if (!layer.writeable) continue;
    if (layer.configuration->Has(key)) return *layer.configuration;
    if (!firstWriteable) firstWriteable = &layer;
  }
  if (!firstWriteable) {
    TESSEL_THROW(NotFoundException,
                 "No writeable configuration object to store the property: " + key);
  }
  return *firstWriteable->configuration;
}

void LayeredConfiguration::SetRaw(const std::string& key, const std::string& value) {
  WriteTarget(key).SetRaw(key, value);
}

void LayeredConfiguration::SetRawList(const std::string& key,
                                      const std::vector<std::string>& values) {
  WriteTarget(key).SetRawList(key, values);
}

void LayeredConfiguration::AddRaw(const std::string& key, const std::string& value) {
  WriteTarget(key).AddRaw(key, value);
}

void LayeredConfiguration::Enumerate(const std::string& key,
                                     std::vector<std::string>& names) const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> layerNames;
  for (const Layer& layer : layers_) {
    // Layers may append to the list, so the names of the previous layer must go first.
    layerNames.clear();
    layer.configuration->Enumerate(key, layerNames);
    for (std::string& name : layerNames) {
      // The set keeps its own copy, so the name can be moved out afterwards.
      if (seen.insert(name).second) names.push_back(std::move(name));
    }
  }
}

// Removes from the first writeable layer that has the key, and does nothing if there is none. The
// same key in another layer is kept and can show through on the next read.
void LayeredConfiguration::RemoveRaw(const std::string& key) {
  for (const Layer& layer : layers_) {
    if (layer.writeable && layer.configuration->Has(key)) {
      layer.configuration->Remove(key);
      return;
    }
  }
}

}  // namespace Tessel
