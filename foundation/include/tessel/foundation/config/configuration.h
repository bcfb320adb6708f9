// The key/value store every part of the framework reads its settings from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/foundation/thread/read_mostly_mutex.h"

namespace Tessel {

// Keys are dotted paths ("threadpool.size"); each key holds a list of one or
// more text values, of which scalar reads see the first. A value may refer to
// other keys as "${name}"; every read expands such references.
//
// Reads (the getters, Has, Keys) share a lock, so that threads read side by
// side; writes (the setters, Remove) hold it alone, so a read never sees half
// a write made through the same object. Subclasses implement the store-level
// operations, which neither expand values nor take that lock.
//
// Threading: every public member function from any thread; the store-level
// operations run under the lock (shared for reads) and must not call the
// public ones of the same object.
class Configuration {
 public:
  virtual ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Without a default these throw NotFoundException (message = key) for an
  // absent key; with one they return it for an absent key only. Bad text
  // throws SyntaxException in both forms.
  std::string GetString(const std::string& key) const;
  std::string GetString(const std::string& key, const std::string& defaultValue) const;
  // Decimal, or hexadecimal with a "0x" prefix; trailing text is ignored.
  int32_t GetInt(const std::string& key) const;
  int32_t GetInt(const std::string& key, int32_t defaultValue) const;
  uint32_t GetUInt(const std::string& key) const;
  uint32_t GetUInt(const std::string& key, uint32_t defaultValue) const;
  // A digit string (non-zero is true) or true/yes/on/false/no/off in any
  // case. The form with a default also returns it for text that is not a
  // boolean.
  bool GetBool(const std::string& key) const;
  bool GetBool(const std::string& key, bool defaultValue) const;

  void SetString(const std::string& key, const std::string& value);
  void SetInt(const std::string& key, int32_t value);

  // True when the key has a value; the value is not expanded.
  bool Has(const std::string& key) const;
  // Replace names with the top-level names, or with the direct children of key.
  void Keys(std::vector<std::string>& names) const;
  void Keys(const std::string& key, std::vector<std::string>& names) const;
  // Removes key and everything below it.
  void Remove(const std::string& key);

 protected:
  Configuration();

  // The first value of key; false when it has none.
  virtual bool GetRaw(const std::string& key, std::string& value) const = 0;
  // The key's values become exactly `value`.
  virtual void SetRaw(const std::string& key, const std::string& value) = 0;
  virtual bool GetRawList(const std::string& key, std::vector<std::string>& values) const = 0;
  virtual void SetRawList(const std::string& key, const std::vector<std::string>& values) = 0;
  // Appends to the key's values, creating the key when absent.
  virtual void AddRaw(const std::string& key, const std::string& value) = 0;
  // Appends the distinct first path segments below key ("" = top level).
  virtual void Enumerate(const std::string& key, std::vector<std::string>& names) const = 0;
  // Removes key and its descendants.
  virtual void RemoveRaw(const std::string& key) = 0;

 private:
  // Both combine other configurations through their store-level operations.
  friend class ConfigurationView;
  friend class LayeredConfiguration;

  // The expanded first value of key; false when absent.
  bool GetExpanded(const std::string& key, std::string& value) const TESSEL_REQUIRES_SHARED(mutex_);
  // Takes what it produces from budget; throws CircularReferenceException
  // when that runs out or the references nest too deep.
  std::string Expand(std::string text, int depth, size_t& budget) const
      TESSEL_REQUIRES_SHARED(mutex_);

  // Guards the subclass's store as a whole, which it cannot name here.
  mutable ReadMostlyMutex mutex_;
};

}  // namespace Tessel
