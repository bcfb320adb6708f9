// The Windows half of the test support's thread names: thread descriptions.
#include "tessel/testing/threads.h"

#include <windows.h>
// Not before <windows.h>, which it needs.
#include <tlhelp32.h>

#include "tessel/sys/win32.h"

namespace Tessel::Testing {
namespace {

// Reads thread descriptions, for the calling thread or to count this process's threads by name.
// Names are cut to 15 bytes, the limit Linux sets, so a longer name passed to the count matches
// nothing. The system call is looked up at run time, and where it is missing each name reads as
// empty.
std::string NameOf(HANDLE thread) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  wchar_t* wide = nullptr;
  if (!describe || FAILED(describe(thread, &wide)) || !wide) return std::string();
  const Sys::LocalMemory owned(wide);
  return Sys::ToUtf8(wide).substr(0, 15);
}

}  // namespace

std::string CurrentThreadName() { return NameOf(GetCurrentThread()); }

int ThreadsNamed(const std::string& name) {
  // The snapshot holds the threads of the whole system whatever process id is passed, hence the
  // owner check below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    // A thread may have ended since the snapshot; it is passed over.
    if (!thread) continue;
    if (NameOf(thread) == name) ++count;
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace Tessel::Testing
