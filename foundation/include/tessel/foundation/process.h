// The identity of a running process.
//
// Threading: Current and Find from any thread; a Process is an unchanging
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Tessel {

class Process {
 public:
  // Linux keeps at most this many bytes of a command name (Windows all).
  static constexpr size_t kCommandBytes = 15;

  Process(int32_t id, std::string name, std::string path, std::string command = {});

  static std::shared_ptr<Process> Current();
  // The process with this id, or null when there is none (or id is 0).
  static std::shared_ptr<Process> Find(int32_t id);

  int32_t Id() const { return id_; }
  // The executable's file name.
  const std::string& Name() const { return name_; }
  // The full executable path; empty when it cannot be read (another user's
  // process). A file replaced or removed since the start keeps its path.
  const std::string& Path() const { return path_; }
  // The name the system keeps for the process, readable for any user's
  // process: the executable's file name as started (on Linux its first
  // kCommandBytes bytes). Empty when it cannot be read.
  const std::string& Command() const { return command_; }

 private:
  int32_t id_;
  std::string name_;
  std::string path_;
  std::string command_;
};

}  // namespace Tessel
