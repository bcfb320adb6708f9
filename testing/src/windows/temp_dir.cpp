// The Windows half of the test support's temporary directories.
#include "tessel/testing/temp_dir.h"

#include <windows.h>

#include <atomic>
#include <system_error>

namespace Tessel::Testing {

// Makes a fresh directory under the system's temporary path and removes it with its contents on
// destruction. The process id, clock and shared counter make up the name; if it is already taken,
// the next attempt has a new count. Any other error, or a hundred taken names, throws.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("tessel_test." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(GetTickCount64() % 100000) + "." + std::to_string(counter++));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                          (base / "tessel_test.*").u8string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace Tessel::Testing
