// What the flasher simulator does that only one system can: POSIX records
// the descriptors it was started with, fetches a page from a local server
// and ends by a signal; Windows has none of these.
//
// Threading: the main thread only.
#pragma once

#include <map>
#include <string>

namespace FlasherSim {

using Settings = std::map<std::string, std::string>;

// The environment variable `env` when set, else the settings file's `key`,
// else empty.
std::string Text(const Settings& settings, const char* key, const char* env);
// The full path of this program, as UTF-8.
std::string SelfPath();

class Platform {
 public:
  // First thing in main: before anything of ours is open.
  Platform();
  // Ends the process that started this one, at once (as though it were
  // killed just as it started the flasher).
  void EndStarter();
  // After the working directory was recorded in `record` (when given).
  void Record(const Settings& settings, const std::string& record);
  // Before the exit: ends the process another way when the settings say so.
  void Finish(const Settings& settings);

 private:
  std::string inherited_;
};

}  // namespace FlasherSim
