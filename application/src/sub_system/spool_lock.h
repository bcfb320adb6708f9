// Held for one read-change-write of a spool file, against other processes
// changing the same file: an advisory lock on its directory (POSIX), or a
// named mutex made from the file's directory (Windows), so that no lock
// file is left behind. Without the lock (it could not be had) the holder
// goes on alone.
//
// Threading: one object per change, on the changing thread.
#pragma once

#include <cstdint>
#include <string>

namespace Tessel {

class SpoolLock {
 public:
  explicit SpoolLock(const std::string& path);
  ~SpoolLock();
  SpoolLock(const SpoolLock&) = delete;
  SpoolLock& operator=(const SpoolLock&) = delete;

 private:
  intptr_t handle_;
};

// The directory part of `path`, with its separator; "." for a bare name.
std::string DirOf(const std::string& path);

}  // namespace Tessel
