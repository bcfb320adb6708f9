// Runs a program as a terminal runs a foreground job, for the Ctrl-C test:
//   ssd_update_group_leader.exe PROGRAM
// Started with CREATE_NEW_PROCESS_GROUP, which Wine makes a Unix session of
// its own, it leads a process group that nothing else of the test's is in,
// so that a SIGINT sent to that group reaches the program and what shares
// its group, as a Ctrl-C would. That flag also disables Ctrl-C, and children
// inherit that: it is enabled again for the program. Ends with the
// program's exit code, all 32 bits.
#include <windows.h>

#include <string>

namespace {

BOOL WINAPI Ignore(DWORD) { return TRUE; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(Ignore, TRUE);
  std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &started)) {
    return 3;
  }
  CloseHandle(started.hThread);
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hProcess);
  return static_cast<int>(code);
}
