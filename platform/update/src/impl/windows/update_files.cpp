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

HANDLE Of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// "D:P(A;;FA;;;<the user's SID>)": full access for this user, nothing
// inherited, nobody else. Null with the thread's last error set on failure.
Tessel::Sys::LocalMemory OwnerOnlyDescriptor() {
  std::wstring sid;
  Tessel::Sys::LocalMemory descriptor;
  std::error_code error = Tessel::Sys::CurrentUserSid(sid);
  if (!error) error = Tessel::Sys::DescriptorFromSddl(L"D:P(A;;FA;;;" + sid + L")", descriptor);
  if (error) SetLastError(static_cast<DWORD>(error.value()));
  return descriptor;
}

}  // namespace

File::~File() { Close(); }
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File File::OpenRead(const fs::path& path, bool followLink) {
  File file;
  HANDLE handle = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (handle == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!followLink && (!GetFileInformationByHandle(handle, &info) ||
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    // A link is not followed, as O_NOFOLLOW refuses it.
    CloseHandle(handle);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return file;
  }
  file.handle_ = reinterpret_cast<intptr_t>(handle);
  return file;
}

File File::CreateNew(const fs::path& path, unsigned, bool ownerOnly) {
  File file;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Tessel::Sys::LocalMemory descriptor;
  if (ownerOnly) {
    descriptor = OwnerOnlyDescriptor();
    if (!descriptor) return file;
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) file.handle_ = reinterpret_cast<intptr_t>(handle);
  return file;
}

File::operator bool() const { return handle_ != -1; }

long File::Read(char* buffer, size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
  if (!ReadFile(Of(handle_), buffer, chunk, &n, nullptr)) return -1;
  return static_cast<long>(n);
}

bool File::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    DWORD n = 0;
    if (!WriteFile(Of(handle_), data, chunk, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool File::Rewind() {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(Of(handle_), zero, nullptr, FILE_BEGIN) != 0;
}
bool File::SetMode(unsigned) { return true; }
bool File::Sync() { return FlushFileBuffers(Of(handle_)) != 0; }

bool File::Close() {
  if (handle_ == -1) return true;
  return CloseHandle(Of(std::exchange(handle_, -1))) != 0;
}

std::string LastError() { return Tessel::Sys::LastWin32Error().message(); }

bool AlreadyExists() {
  const DWORD code = GetLastError();
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool Replace(const fs::path& from, const fs::path& to) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(from.c_str(), to.c_str(), kFlags)) return true;
  const DWORD code = GetLastError();
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
  // In use: a running program's file may be renamed, though not replaced.
  static std::atomic<unsigned> counter{0};
  fs::path aside;
  bool moved = false;
  for (int attempt = 0; !moved && attempt < 100; ++attempt) {
    aside = to.parent_path() / (L".tessel-inuse-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(counter.fetch_add(1)));
    moved = MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!moved && !AlreadyExists()) break;
  }
  if (!moved) {
    SetLastError(code);
    return false;
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
    const DWORD failed = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), kFlags);
    SetLastError(failed);
    return false;
  }
  if (!DeleteFileW(aside.c_str())) {
    MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return true;
}

bool KeepAside(const fs::path& path, const fs::path& kept) {
  return CreateHardLinkW(kept.c_str(), path.c_str(), nullptr) != 0;
}

bool Remove(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return true;
  // A link to a directory is removed as a directory.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && ::RemoveDirectoryW(path.c_str());
}

bool MakeDirectory(const fs::path& path, unsigned, bool ownerOnly) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Tessel::Sys::LocalMemory descriptor;
  if (ownerOnly) {
    descriptor = OwnerOnlyDescriptor();
    if (!descriptor) return false;
    attributes.lpSecurityDescriptor = descriptor.get();
  }
  return CreateDirectoryW(path.c_str(), &attributes) != 0;
}
bool RemoveEmptyDirectory(const fs::path& path) { return ::RemoveDirectoryW(path.c_str()) != 0; }
bool SyncDirectory(const fs::path&) { return true; }

bool SymbolicLink(const std::string& target, const fs::path& at) {
  fs::path relative = fs::u8path(target).make_preferred();
  std::error_code ignored;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (fs::is_directory(at.parent_path() / relative, ignored)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return CreateSymbolicLinkW(at.c_str(), relative.c_str(), flags) != 0;
}

bool HardLink(const fs::path& existing, const fs::path& at) {
  return CreateHardLinkW(at.c_str(), existing.c_str(), nullptr) != 0;
}

}  // namespace UpdateFiles
