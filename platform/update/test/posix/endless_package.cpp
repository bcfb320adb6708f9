/*
 * The package is a symlink to /dev/zero, so reading it never reaches an end.
 */
#include "endless_package.h"

namespace Tessel::Testing {

void MakeEndlessPackage(const std::filesystem::path& package) {
  std::filesystem::create_symlink("/dev/zero", package);
}

}  // namespace Tessel::Testing
