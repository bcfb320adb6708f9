// The POSIX half of the test support's temporary directories: mkdtemp.
#include "tessel/testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace Tessel::Testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessel_test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Tessel::Testing
