// The Windows half of the flasher simulator's platform: it has nothing to
// record and no other way to end; its starter is found through a process
// snapshot. Only what differs from the POSIX half lives here.
#include "flasher_platform.h"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <vector>

#include "tessel/sys/win32.h"

namespace FlasherSim {

std::string SelfPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size())
      return Tessel::Sys::ToUtf8(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

Platform::Platform() = default;

void Platform::EndStarter() {
  const Tessel::Sys::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more;
       more = Process32NextW(snapshot.Get(), &entry)) {
    if (entry.th32ProcessID != self) continue;
    const Tessel::Sys::UniqueHandle starter(
        OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ParentProcessID));
    if (starter) TerminateProcess(starter.Get(), 1);
    return;
  }
}

void Platform::Record(const Settings&, const std::string&) {}

void Platform::Finish(const Settings&) {}

}  // namespace FlasherSim
