// The Windows half of the text files: handles from CreateFileW, and a
// replacement written beside the file, flushed, and moved over it with
// write-through. A new file gets the access list its directory hands down,
// or one for the user alone when newFileMode gives group and others nothing.
// Only what differs from the POSIX half lives here.
#include "tessel/foundation/text_file.h"

#include <atomic>
#include <filesystem>

#include "impl/whole_file.h"
#include "tessel/sys/win32.h"

namespace Tessel {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowLastError(const std::string& what) {
  throw std::system_error(Sys::LastWin32Error(), what);
}

void WriteAll(HANDLE file, const std::string& text, const std::string& what) {
  for (size_t done = 0; done < text.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) ThrowLastError(what);
    done += written;
  }
}

// For a file whose directory takes no new files: not atomic.
void WriteInPlace(const fs::path& target, const std::string& text) {
  Sys::UniqueHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) ThrowLastError(target.u8string());
  WriteAll(file.Get(), text, target.u8string());
  if (!FlushFileBuffers(file.Get())) ThrowLastError(target.u8string());
}

}  // namespace

namespace Impl {

bool ReadWholeFile(const std::string& path, std::string& raw, std::error_code& error) {
  Sys::UniqueHandle file(CreateFileW(fs::u8path(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    error = Sys::LastWin32Error();
    return false;
  }
  raw.clear();
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr)) {
      error = Sys::LastWin32Error();
      return false;
    }
    if (n == 0) return true;
    raw.append(buffer, n);
  }
}

}  // namespace Impl

void ReplaceTextFile(const std::string& path, const std::string& text, unsigned newFileMode) {
  fs::path target = fs::u8path(path);
  std::error_code ignored;
  if (fs::is_symlink(target, ignored)) target = fs::canonical(target, ignored);
  const fs::path directory = target.parent_path();
  if (!directory.empty()) fs::create_directories(directory);
  const bool replacing = fs::exists(target, ignored);

  // A mode that gives group and others nothing asks for a file of the
  // user's alone.
  Sys::LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if ((newFileMode & 077) == 0) {
    if (std::error_code error = Sys::OwnerOnlyDescriptor(descriptor)) {
      throw std::system_error(error, target.u8string());
    }
    attributes.lpSecurityDescriptor = descriptor.get();
  }

  static std::atomic<unsigned> counter{0};
  fs::path temporary;
  Sys::UniqueHandle file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporary = target.parent_path() /
                (L"." + target.filename().wstring().substr(0, 200) + L".tmp" +
                 std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++));
    file.Reset(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!file) {
    // Only a directory that refuses new files; a full disk, say, must not
    // cost the old contents.
    if (!replacing || GetLastError() != ERROR_ACCESS_DENIED) ThrowLastError(temporary.u8string());
    WriteInPlace(target, text);
    return;
  }
  try {
    WriteAll(file.Get(), text, temporary.u8string());
    if (!FlushFileBuffers(file.Get())) ThrowLastError(temporary.u8string());
    file.Reset();
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ThrowLastError(target.u8string());
    }
  } catch (...) {
    file.Reset();
    DeleteFileW(temporary.c_str());
    throw;
  }
}

bool RemoveFile(const std::string& path, std::error_code& error) {
  if (DeleteFileW(fs::u8path(path).c_str())) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
  error = Sys::Win32Error(code);
  return false;
}

}  // namespace Tessel
