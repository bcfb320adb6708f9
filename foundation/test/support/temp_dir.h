// A directory that exists for the lifetime of the object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace Tessel::Testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern then holds the real name; on failure the path
    // stays empty.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure without throwing, since an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace Tessel::Testing
