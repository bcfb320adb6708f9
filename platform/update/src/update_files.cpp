/*
 * Makes a File the sole owner of its handle: a move leaves -1 behind, and destruction closes it.
 */
#include "tessel/platform/update_files.h"

#include <utility>

namespace UpdateFiles {

File::~File() { Close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace UpdateFiles
