// Held for one read-change-write of a spool file, against other processes
// changing the same file, the same user's in other sessions too: a lock on
// a file in the spool's own directory (".spool.lock", left there), which
// only the spool's user may open, so that no other user can hold it and
// hold the spool up. A lock file someone else could open is not used (with
// a warning), and without the lock (it could not be had) the holder goes on
// alone.
//
// Threading: one object per change, on the changing thread; two objects
// exclude each other within a process too.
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

  bool Held() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;
};

// The lock file of the spool at `path`: ".spool.lock" in its directory.
std::string SpoolLockFile(const std::string& path);

}  // namespace Tessel
