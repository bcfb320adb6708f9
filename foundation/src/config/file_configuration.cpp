#include "tessel/foundation/config/file_configuration.h"

#include <istream>
#include <sstream>

#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text_file.h"

namespace Tessel {

FileConfiguration::FileConfiguration() = default;
FileConfiguration::~FileConfiguration() = default;

void FileConfiguration::Load(std::istream& in) {
  MutexLock lock(fileMutex_);
  MemoryConfiguration::Clear();
  Parse(in);
}

void FileConfiguration::Load(const std::string& path, bool ignoreMissing) {
  MutexLock lock(fileMutex_);
  std::string text;
  std::error_code error;
  if (ReadTextFile(path, text, error)) {
    std::istringstream in(std::move(text));
    loading_ = path;
    try {
      Parse(in);
    } catch (...) {
      loading_.clear();
      throw;
    }
    loading_.clear();
  } else if (!ignoreMissing) {
    // The message is the path alone; the reason goes to the log.
    TESSEL_LOG(2) << "Can't open file " << path << ": " << error.message();
    TESSEL_THROW(OpenFileException, path);
  }
  path_ = path;
}

void FileConfiguration::Save(std::ostream& out) {
  MutexLock lock(fileMutex_);
  Write(out);
}

void FileConfiguration::Save(const std::string& path) {
  MutexLock lock(fileMutex_);
  const std::string& target = path.empty() ? path_ : path;
  if (target.empty()) return;
  // The whole text is ready before the file is touched.
  std::ostringstream out;
  Write(out);
  try {
    ReplaceTextFile(target, out.str());
  } catch (const std::system_error& e) {
    // Intended: the message is the caller's argument, empty when the
    // remembered file failed, so callers can match it against what they passed.
    TESSEL_LOG(2) << "Can't save " << target << ": " << e.code().message();
    TESSEL_THROW(OpenFileException, path);
  }
  if (!path.empty()) path_ = path;
}

void FileConfiguration::Clear() {
  MemoryConfiguration::Clear();
  Save(std::string());
}

void FileConfiguration::SetRaw(const std::string& key, const std::string& value) {
  MemoryConfiguration::SetRaw(key, value);
  Save(std::string());
}

void FileConfiguration::SetRawList(const std::string& key, const std::vector<std::string>& values) {
  MemoryConfiguration::SetRawList(key, values);
  Save(std::string());
}

void FileConfiguration::AddRaw(const std::string& key, const std::string& value) {
  MemoryConfiguration::AddRaw(key, value);
  Save(std::string());
}

void FileConfiguration::RemoveRaw(const std::string& key) {
  MemoryConfiguration::RemoveRaw(key);
  Save(std::string());
}

}  // namespace Tessel
