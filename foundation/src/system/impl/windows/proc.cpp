// Facts about running processes on Windows, through handles and the process
// list. Only what differs from the POSIX half lives here.
#include "system/impl/proc.h"

#include <windows.h>
// Not before <windows.h>, which it needs.
#include <tlhelp32.h>

#include <filesystem>
#include <vector>

#include "tessel/sys/win32.h"

namespace Tessel::Impl {

std::string ExecutablePath(int32_t pid) {
  Sys::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::string();
  std::vector<wchar_t> buffer(1024);
  for (;;) {
    DWORD length = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process.Get(), 0, buffer.data(), &length))
      return Sys::ToUtf8({buffer.data(), length});
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

// The process list names every process, also those this one may not open.
std::string CommandName(int32_t pid) {
  Sys::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::string();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) return Sys::ToUtf8(entry.szExeFile);
  }
  return std::string();
}

// Windows keeps the whole file name in its process list.
std::string KernelCommandName(int32_t pid) { return CommandName(pid); }

bool ProcessExists(int32_t pid) {
  if (pid <= 0) return false;
  Sys::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(process.Get(), &code) && code == STILL_ACTIVE;
}

std::optional<uint64_t> StartTicks(int32_t pid) {
  if (pid <= 0 || !ProcessExists(pid)) return std::nullopt;
  Sys::UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!process || !GetProcessTimes(process.Get(), &created, &exited, &kernel, &user))
    return std::nullopt;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace Tessel::Impl
