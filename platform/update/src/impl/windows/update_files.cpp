// Windows: handles from CreateFileW, moves with MoveFileExW and write-through,
// owner-only files through an access list naming the current user alone.
#include "tessel/platform/update_files.h"

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <atomic>
#include <memory>
#include <utility>

namespace UpdateFiles {
namespace {

HANDLE Of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// "D:P(A;;FA;;;<the user's SID>)": full access for this user, nothing
// inherited, nobody else.
std::unique_ptr<void, LocalFreer> OwnerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<char[]> user(new char[size ? size : 1]);
  const bool got = GetTokenInformation(token, TokenUser, user.get(), size, &size);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid)) {
    return nullptr;
  }
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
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
  std::unique_ptr<void, LocalFreer> descriptor;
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

std::string LastError() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text ? text : L"", length);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) {
    wide.pop_back();
  }
  std::string message = fs::path(wide).u8string();
  return (message.empty() ? "error" : message) + " (" + std::to_string(code) + ")";
}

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
  std::unique_ptr<void, LocalFreer> descriptor;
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

unsigned long ProcessId() { return GetCurrentProcessId(); }

void NameThisThread(const char* name) {
  // Windows 10 1607 and later; elsewhere the thread stays unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), fs::u8path(name).c_str());
}

}  // namespace UpdateFiles
