// The Windows half of the spool lock: LockFileEx on a file of the user's
// own, which spans sessions as a file does (a Local\ name would not, and a
// Global\ one any user may take first). Only what differs from the POSIX
// half lives here.
#include "sub_system/spool_lock.h"

#include <windows.h>

#include "tessel/foundation/log.h"
#include "tessel/sys/win32.h"

namespace Tessel {

SpoolLock::SpoolLock(const std::string& path) {
  const std::string name = SpoolLockFile(path);
  std::wstring wide;
  Sys::LocalMemory descriptor;
  if (Sys::ToWide(name, wide) || Sys::OwnerOnlyDescriptor(descriptor)) return;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  Sys::UniqueHandle file(CreateFileW(
      wide.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return;
  // Whoever may open a file may lock it, to read it is enough.
  const Sys::Status trust =
      Sys::CheckTrustedFile(file.Get(), Sys::kChangingRights | FILE_READ_DATA | GENERIC_READ);
  if (!trust.Ok()) {
    TESSEL_LOG(2) << "Spool lock " << name << " is not used: it " << trust.Message();
    return;
  }
  OVERLAPPED whole{};
  if (!LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) return;
  handle_ = reinterpret_cast<intptr_t>(file.Release());
}

SpoolLock::~SpoolLock() {
  if (!Held()) return;
  const auto file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, 1, 0, &whole);
  CloseHandle(file);
}

std::string SpoolLockFile(const std::string& path) {
  const std::string::size_type slash = path.find_last_of("/\\");
  return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".spool.lock";
}

}  // namespace Tessel
