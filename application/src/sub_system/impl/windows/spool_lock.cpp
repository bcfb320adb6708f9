// The Windows half of the spool lock: a named mutex. Only what differs from
// the POSIX half lives here.
#include "sub_system/spool_lock.h"

#include <windows.h>

#include "tessel/foundation/digest.h"
#include "tessel/foundation/string/string_util.h"
#include "tessel/sys/win32.h"

namespace Tessel {

// Within the session: a user's processes share their spool there.
SpoolLock::SpoolLock(const std::string& path) {
  std::string dir = DirOf(path);
  const std::string name = "Local\\tessel-spool-" + Md5Digest(ToLower(dir)).HexDigest(false);
  std::wstring wide;
  HANDLE mutex = Sys::ToWide(name, wide) ? nullptr : CreateMutexW(nullptr, FALSE, wide.c_str());
  handle_ = reinterpret_cast<intptr_t>(mutex);
  if (!mutex) return;
  // A holder that died leaves the mutex abandoned, which hands it over.
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    handle_ = 0;
  }
}

SpoolLock::~SpoolLock() {
  if (!handle_) return;
  const auto mutex = reinterpret_cast<HANDLE>(handle_);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

std::string DirOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace Tessel
