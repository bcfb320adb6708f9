/*
 * Fills the package with 4 MiB of zero bytes, as four writes of 1 << 20 each.
 */
#include "endless_package.h"

#include <fstream>
#include <string>

namespace Tessel::Testing {

void MakeEndlessPackage(const std::filesystem::path& package) {
  const std::string megabyte(1 << 20, '\0');
  std::ofstream out(package, std::ios::binary);
  for (int i = 0; i < 4; ++i) out << megabyte;
}

}  // namespace Tessel::Testing
