// Reports of one telemetry instance that could not be delivered, kept in a
// file between runs: bounded in count and bytes (the oldest go first),
// replaced atomically, readable by its owner alone. Every change holds an
// advisory lock on the file's directory, so processes sharing the file do not
// undo each other's changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tessel {

class MarlinSpool {
 public:
  struct Entry {
    uint64_t id = 0;
    std::string body;
  };

  static constexpr size_t kMaxReports = 100;
  static constexpr size_t kMaxBytes = 1024 * 1024;

  explicit MarlinSpool(std::string path, size_t maxReports = kMaxReports,
                       size_t maxBytes = kMaxBytes);

  // "<dir>/marlin_<name>_<id>.spool", with every byte but letters, digits
  // and "-" of the name and id written as "%XX".
  static std::string PathFor(const std::string& dir, const std::string& name,
                             const std::string& id);

  const std::string& Path() const { return path_; }
  // The spooled reports, oldest first.
  std::vector<Entry> Load();
  // Forgets a delivered report.
  void Remove(uint64_t id);
  // Adds reports after the spooled ones and drops the oldest beyond the
  // bounds. How many reports are spooled afterwards.
  size_t Append(const std::vector<std::string>& bodies);

 private:
  const std::string path_;
  const size_t maxReports_;
  const size_t maxBytes_;
};

}  // namespace Tessel
