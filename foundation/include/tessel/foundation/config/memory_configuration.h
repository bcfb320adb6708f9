// A configuration held in memory.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/foundation/config/configuration.h"
#include "tessel/foundation/thread/read_mostly_mutex.h"

namespace Tessel {

// Keys are kept in byte order, so enumeration lists names in the order of the
// first full key that yields them.
//
// Threading: any thread may read and write it; the map has its own lock,
// which reads share, never held while calling out.
class MemoryConfiguration : public virtual Configuration {
 public:
  MemoryConfiguration();
  ~MemoryConfiguration() override;

  // Removes every key.
  virtual void Clear();

 protected:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  bool GetRaw(const std::string& key, std::string& value) const override;
  void SetRaw(const std::string& key, const std::string& value) override;
  bool GetRawList(const std::string& key, std::vector<std::string>& values) const override;
  // An empty list leaves the key without a value: it reads as absent but is
  // still enumerated.
  void SetRawList(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void Enumerate(const std::string& key, std::vector<std::string>& names) const override;
  void RemoveRaw(const std::string& key) override;

  // A copy of the whole store, for writers that must not hold the lock.
  Map Snapshot() const;

 private:
  mutable ReadMostlyMutex mutex_;
  Map values_ TESSEL_GUARDED_BY(mutex_);
};

}  // namespace Tessel
