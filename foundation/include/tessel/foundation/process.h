// The identity of a running process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Tessel {

class Process {
 public:
  Process(int32_t id, std::string name, std::string path);

  static std::shared_ptr<Process> Current();
  // The process with this id, or null when there is none (or id is 0).
  static std::shared_ptr<Process> Find(int32_t id);

  int32_t Id() const { return id_; }
  // The executable's file name.
  const std::string& Name() const { return name_; }
  // The full executable path; empty when it cannot be read.
  const std::string& Path() const { return path_; }

 private:
  int32_t id_;
  std::string name_;
  std::string path_;
};

}  // namespace Tessel
