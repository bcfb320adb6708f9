// The Windows half of the write check: CreateFileW with the process's token.
#include "application/file_access.h"

#include <windows.h>

#include <filesystem>

namespace Tessel {

bool CanWriteFile(const std::string& path) {
  const std::wstring wide = std::filesystem::u8path(path).wstring();
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // The trial file goes when its handle closes.
    file = CreateFileW(wide.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

}  // namespace Tessel
