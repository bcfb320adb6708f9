/*
 * Presents the part of another configuration under a prefix as a configuration of its own. Nothing
 * is stored here: the raw operations turn the key into a full parent key and pass it to the
 * parent's counterpart. The parent is held by address and so must outlive the view.
 */
#include "tessel/foundation/config/configuration_view.h"

#include <utility>

namespace Tessel {

ConfigurationView::ConfigurationView(std::string prefix, Configuration& parent)
    : prefix_(std::move(prefix)), parent_(&parent) {}

ConfigurationView::~ConfigurationView() = default;

// An empty key stands for the view's root, so enumerating or removing it acts on the prefix
// itself.
std::string ConfigurationView::Translate(const std::string& key) const {
  if (key.empty()) return prefix_;
  if (prefix_.empty()) return key;
  std::string translated;
  translated.reserve(prefix_.size() + 1 + key.size());
  translated.append(prefix_).append(1, '.').append(key);
  return translated;
}

bool ConfigurationView::GetRaw(const std::string& key, std::string& value) const {
  const std::string translated = Translate(key);
  // With prefix "app", "port" is looked up as "app.port", then as "port". Only this read falls
  // back; lists and writes stay under the prefix.
  return parent_->GetRaw(translated, value) || (translated != key && parent_->GetRaw(key, value));
}

void ConfigurationView::SetRaw(const std::string& key, const std::string& value) {
  parent_->SetRaw(Translate(key), value);
}

bool ConfigurationView::GetRawList(const std::string& key, std::vector<std::string>& values) const {
  return parent_->GetRawList(Translate(key), values);
}

void ConfigurationView::SetRawList(const std::string& key, const std::vector<std::string>& values) {
  parent_->SetRawList(Translate(key), values);
}

void ConfigurationView::AddRaw(const std::string& key, const std::string& value) {
  parent_->AddRaw(Translate(key), value);
}

void ConfigurationView::Enumerate(const std::string& key, std::vector<std::string>& names) const {
  parent_->Enumerate(Translate(key), names);
}

void ConfigurationView::RemoveRaw(const std::string& key) { parent_->RemoveRaw(Translate(key)); }

}  // namespace Tessel
