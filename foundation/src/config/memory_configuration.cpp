/*
 * Holds the values in a sorted map from full dotted key to a list of strings; a single value is a
 * list of one. The hierarchy exists only in the key text, so children are found as a range of keys
 * sharing a prefix. Each operation takes the lock itself, which makes single calls atomic but not
 * a sequence of them.
 */
#include "tessel/foundation/config/memory_configuration.h"

#include <string_view>
#include <unordered_set>

namespace Tessel {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MemoryConfiguration::MemoryConfiguration() = default;
MemoryConfiguration::~MemoryConfiguration() = default;

bool MemoryConfiguration::GetRaw(const std::string& key, std::string& value) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  auto it = values_.find(key);
  // A key stored with an empty list reads as absent, although Enumerate still lists it.
  if (it == values_.end() || it->second.empty()) return false;
  value = it->second.front();
  return true;
}

void MemoryConfiguration::SetRaw(const std::string& key, const std::string& value) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  // Replaces the whole list, however many values it had.
  values_[key].assign(1, value);
}

bool MemoryConfiguration::GetRawList(const std::string& key,
                                     std::vector<std::string>& values) const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return false;
  values = it->second;
  return true;
}

void MemoryConfiguration::SetRawList(const std::string& key,
                                     const std::vector<std::string>& values) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  values_[key] = values;
}

void MemoryConfiguration::AddRaw(const std::string& key, const std::string& value) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  values_[key].push_back(value);
}

// Appends the distinct names one level below the key. For "a", the keys "a.b.c" and "a.b.d" give
// "b" once, and "ab" is left out because the prefix is "a.".
void MemoryConfiguration::Enumerate(const std::string& key, std::vector<std::string>& names) const {
  const std::string prefix = key.empty() ? std::string() : key + ".";
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  // Views into the map's keys, which stay put while the lock is held.
  std::unordered_set<std::string_view> seen;
  // Keys that begin with the prefix sort next to each other.
  for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
    const std::string& full = it->first;
    if (!StartsWith(full, prefix)) break;
    if (full.empty()) continue;  // the empty key is the top level itself
    // The search starts behind the prefix: in "a.b.c" with prefix "a." it finds the dot at 3, so
    // the name is the one character from 2.
    const size_t end = full.find('.', prefix.size());
    std::string_view name(full);
    name = name.substr(prefix.size(),
                       end == std::string::npos ? std::string_view::npos : end - prefix.size());
    if (seen.insert(name).second) names.emplace_back(name);
  }
}

void MemoryConfiguration::RemoveRaw(const std::string& key) {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  // The general path would look for keys starting with "." and miss the rest.
  if (key.empty()) {
    values_.clear();
    return;
  }
  // The key goes separately because its children need not follow it directly: "a-b" sorts between
  // "a" and "a.b" and must stay.
  values_.erase(key);
  const std::string prefix = key + ".";
  auto first = values_.lower_bound(prefix);
  auto last = first;
  while (last != values_.end() && StartsWith(last->first, prefix)) ++last;
  values_.erase(first, last);
}

void MemoryConfiguration::Clear() {
  WriterLock<ReadMostlyMutex> lock(mutex_);
  values_.clear();
}

// Returns a copy, so the caller can go through it without holding the lock.
MemoryConfiguration::Map MemoryConfiguration::Snapshot() const {
  ReaderLock<ReadMostlyMutex> lock(mutex_);
  return values_;
}

}  // namespace Tessel
