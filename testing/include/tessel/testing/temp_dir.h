// A fresh directory under the system's temporary directory ($TMPDIR or
// /tmp), removed with everything in it when the object goes.
//
// Threading: any thread; names never clash between threads or processes.
#pragma once

#include <filesystem>
#include <string>

namespace Tessel::Testing {

class TempDir {
 public:
  // Throws std::system_error when the directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The path of `name` inside, as UTF-8 text.
  std::string File(const std::string& name) const {
    return (path_ / std::filesystem::u8path(name)).u8string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace Tessel::Testing
