// A memory configuration bound to a file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tessel/foundation/config/memory_configuration.h"
#include "tessel/sys/mutex.h"

namespace Tessel {

// Filled from a file when loaded; after every change the whole store is
// written back to the file last loaded or saved by path. A save replaces the
// file in one step, so a crash leaves either the old or the new contents.
// Subclasses supply the syntax.
//
// Threading: as MemoryConfiguration; loads and saves of one object take
// turns.
class FileConfiguration : public virtual MemoryConfiguration {
 public:
  ~FileConfiguration() override;

  // Empties the store without writing the file, then parses in.
  virtual void Load(std::istream& in);
  // Parses the file into the store, keeping the keys already there. A file
  // that cannot be read throws OpenFileException (message = path) unless
  // ignoreMissing is set. Remembers path unless it throws.
  virtual void Load(const std::string& path, bool ignoreMissing);
  virtual void Save(std::ostream& out);
  // Writes the store to path and remembers it; an empty path means the
  // remembered one, and does nothing when there is none. Missing directories
  // are created. Throws OpenFileException (message = path) when the file
  // cannot be written.
  virtual void Save(const std::string& path);

  // Also rewrites the file.
  void Clear() override;

 protected:
  FileConfiguration();

  // The syntax. Parse adds to the store through MemoryConfiguration's own
  // operations, so that nothing is written while loading.
  virtual void Parse(std::istream& in) = 0;
  virtual void Write(std::ostream& out) = 0;
  // The file being parsed, for error messages; empty when parsing a stream.
  // Only for Parse, which runs under the load's lock.
  const std::string& LoadingPath() const {
    fileMutex_.AssertHeld();
    return loading_;
  }

  // Each change is followed by a save.
  void SetRaw(const std::string& key, const std::string& value) override;
  void SetRawList(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void RemoveRaw(const std::string& key) override;

 private:
  Mutex fileMutex_;  // held while a file or stream is read or written
  std::string path_ TESSEL_GUARDED_BY(fileMutex_);
  std::string loading_ TESSEL_GUARDED_BY(fileMutex_);
};

}  // namespace Tessel
