// The Windows half of UpdateFiles: handles from CreateFileW, moves with
// MoveFileExW and write-through, owner-only files through an access list
// naming the current user alone. Only what differs from the POSIX half lives
// here.
#include "tessel/platform/update_files.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "tessel/sys/win32.h"

namespace UpdateFiles {
namespace {

using Tessel::Sys::LastWin32Error;
using Tessel::Sys::Win32Error;

HANDLE Of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The outcome of a call that returns nonzero on success.
std::error_code Checked(BOOL result) { return result ? std::error_code() : LastWin32Error(); }

// Security attributes that give the owner alone access when asked.
std::error_code Attributes(bool ownerOnly, Tessel::Sys::LocalMemory& descriptor,
                           SECURITY_ATTRIBUTES& attributes) {
  // A null descriptor means default security, normally inherited from the parent directory; FALSE
  // keeps child processes from inheriting the handle.
  attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!ownerOnly) return {};
  if (std::error_code error = Tessel::Sys::OwnerOnlyDescriptor(descriptor)) return error;
  // Only a pointer is stored, so the caller's `descriptor` must outlive the create call that uses
  // these attributes.
  attributes.lpSecurityDescriptor = descriptor.get();
  return {};
}

}  // namespace

std::error_code File::OpenRead(const fs::path& path, File& file, bool followLink) {
  file.Close();
  // Sharing delete lets others rename or remove the file while it is being read; write access is
  // not shared, so the contents cannot be changed through a new handle meanwhile. The wrapper
  // closes the handle on the early returns below.
  Tessel::Sys::UniqueHandle handle(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!handle) return LastWin32Error();
  if (!followLink) {
    // The reparse-point flag opens the link itself instead of failing, so the attributes must be
    // checked to refuse it. They are read from the open handle, not from the name, which could
    // have changed since.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info)) return LastWin32Error();
    // A link is not followed, as O_NOFOLLOW refuses it.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Win32Error(ERROR_CANT_ACCESS_FILE);
    }
  }
  // Ownership passes to `file` only after all checks, so on failure `file` stays closed.
  file.handle_ = reinterpret_cast<intptr_t>(handle.Release());
  return {};
}

std::error_code File::CreateNew(const fs::path& path, unsigned, File& file, bool ownerOnly) {
  file.Close();
  Tessel::Sys::LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes;
  if (std::error_code error = Attributes(ownerOnly, descriptor, attributes)) return error;
  // CREATE_NEW fails if the name exists. The share mode of 0 keeps others from opening the file
  // until it is closed, so close it before handing its name on.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastWin32Error();
  file.handle_ = reinterpret_cast<intptr_t>(handle);
  return {};
}

// -1 is also the value of INVALID_HANDLE_VALUE, so it can mark a closed file.
File::operator bool() const { return handle_ != -1; }

std::error_code File::Read(char* buffer, size_t size, size_t& read) {
  DWORD n = 0;
  // ReadFile counts in 32 bits, so a larger size is cut to 1 GiB and not truncated by the cast. A
  // short read is no sign of the end; only 0 bytes is.
  const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
  const BOOL ok = ReadFile(Of(handle_), buffer, chunk, &n, nullptr);
  read = ok ? n : 0;
  return Checked(ok);
}

std::error_code File::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    // Written in pieces for the same 32-bit limit: 2.5 GiB goes out as 1, 1 and 0.5 GiB when each
    // call takes all it is given.
    const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    DWORD n = 0;
    if (!WriteFile(Of(handle_), data, chunk, &n, nullptr)) return LastWin32Error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    data += n;
    size -= n;
  }
  return {};
}

std::error_code File::Rewind() {
  LARGE_INTEGER zero{};
  return Checked(SetFilePointerEx(Of(handle_), zero, nullptr, FILE_BEGIN));
}
std::error_code File::SetMode(unsigned) { return {}; }
std::error_code File::Sync() { return Checked(FlushFileBuffers(Of(handle_))); }

std::error_code File::Close() {
  if (handle_ == -1) return {};
  // The member is reset before the close, so a second Close or the destructor cannot close a
  // handle value Windows may have reused.
  return Checked(CloseHandle(Of(std::exchange(handle_, -1))));
}

std::error_code Replace(const fs::path& from, const fs::path& to) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return {};
  const std::error_code refused = LastWin32Error();
  const DWORD code = static_cast<DWORD>(refused.value());
  // Only these two codes can mean that `to` is in use. Others, such as a missing `from`, would not
  // be helped by moving `to` away, so they are returned at once.
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
    return refused;
  }
  // In use: a running program's file may be renamed, though not replaced.
  static std::atomic<unsigned> counter{0};
  // The aside name lies in the same directory, which keeps the move a rename on one volume.
  // Process id and counter make it distinct between processes and calls.
  fs::path aside;
  bool moved = false;
  for (int attempt = 0; !moved && attempt < 100; ++attempt) {
    aside = to.parent_path() / (L".tessel-inuse-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(counter.fetch_add(1)));
    // No replace flag here: a leftover with the same name, perhaps from an earlier process with
    // this id, must make the move fail, and the next round tries a new number.
    moved = MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!moved && LastWin32Error() != std::errc::file_exists) break;
  }
  // The first error is returned, since it describes the replacement the caller asked for; `to` is
  // still in place.
  if (!moved) return refused;
  // Between the two moves `to` does not exist for a moment. If this one fails, the old file is
  // moved back, and the caller gets the reason for the failure, not the outcome of the move back.
  if (!MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
    const std::error_code failed = LastWin32Error();
    MoveFileExW(aside.c_str(), to.c_str(), kFlags);
    return failed;
  }
  // Deleting fails while a program still runs from the file, so removal is left to the next
  // reboot. The new file is already in place, so neither result changes the success returned.
  if (!DeleteFileW(aside.c_str())) {
    MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return {};
}

std::error_code KeepAside(const fs::path& path, const fs::path& kept) {
  // CreateHardLinkW takes the new name first, the reverse of POSIX link. It works only within one
  // volume and fails if `kept` exists.
  return Checked(CreateHardLinkW(kept.c_str(), path.c_str(), nullptr));
}

std::error_code Remove(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  // Saved before the next system call can overwrite the thread's last error.
  const std::error_code refused = LastWin32Error();
  // A link to a directory is removed as a directory.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Both attributes are required, so an ordinary directory, even an empty one, is not removed here
  // and the first error is returned.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return refused;
  }
  return Checked(::RemoveDirectoryW(path.c_str()));
}

std::error_code MakeDirectory(const fs::path& path, unsigned, bool ownerOnly) {
  Tessel::Sys::LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes;
  if (std::error_code error = Attributes(ownerOnly, descriptor, attributes)) return error;
  return Checked(CreateDirectoryW(path.c_str(), &attributes));
}
std::error_code RemoveEmptyDirectory(const fs::path& path) {
  return Checked(::RemoveDirectoryW(path.c_str()));
}
// Replace already asks for write-through on its moves, so callers can make this call on both
// platforms without a special case.
std::error_code SyncDirectory(const fs::path&) { return {}; }

std::error_code SymbolicLink(const std::string& target, const fs::path& at) {
  // Forward slashes become backslashes, so "lib/core" is stored as "lib\core".
  fs::path relative = fs::u8path(target).make_preferred();
  std::error_code ignored;
  // Lets a process without the symbolic link privilege create links where Windows has Developer
  // Mode turned on.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows fixes at creation whether a link is for a file or a directory, so a directory target
  // should exist first; a missing one gives a file link. The target is looked up from the link's
  // own directory, where Windows will resolve it.
  if (fs::is_directory(at.parent_path() / relative, ignored)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return Checked(CreateSymbolicLinkW(at.c_str(), relative.c_str(), flags));
}

std::error_code HardLink(const fs::path& existing, const fs::path& at) {
  return Checked(CreateHardLinkW(at.c_str(), existing.c_str(), nullptr));
}

}  // namespace UpdateFiles
