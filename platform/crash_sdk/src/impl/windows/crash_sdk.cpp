// The crash reporter on Windows: an unhandled-exception filter (and, for
// abort(), a SIGABRT handler) writes a report, a minidump of every thread
// through MiniDumpWriteDump and a copy of the attached file into the crash
// directory; then the process ends with the exception's code. A watchdog
// thread made at start ends the process should the callback hang.
#include <windows.h>
// After windows.h.
#include <dbghelp.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <string>

#include "tessel/platform/crash_sdk.h"
#include "tessel/sys/win32.h"

namespace {

// How long the report (file, dump, copy) may take, and then the callback:
// a dump of a large process can take seconds, a hang takes forever.
constexpr DWORD kReportMs = 30000;
constexpr DWORD kCallbackMs = 3000;
constexpr DWORD kAbortCode = 3;  // what abort() ends a process with

// dbghelp's MiniDumpWriteDump.
using WriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                PMINIDUMP_CALLBACK_INFORMATION);

struct State {
  WriteDump writeDump = nullptr;  // null: no minidump
  std::wstring directory;
  std::wstring appendFile;  // empty: no attachment
  std::wstring appendName;
  std::string appId, version, deviceId;
  CrashCallback callback = nullptr;
  HANDLE crashed = nullptr;  // set when the report starts
  HANDLE calling = nullptr;  // set when the callback starts
  volatile LONG handlingThread = 0;
  volatile LONG exitCode = 0;
};

State* g_state = nullptr;

std::wstring Field(const char16_t* field, size_t max) {
  size_t n = 0;
  while (n < max && field[n]) ++n;
  return std::wstring(reinterpret_cast<const wchar_t*>(field), n);
}

void Append(HANDLE file, const std::string& text) {
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Hex(uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string UtcNow(time_t now) {
  tm utc{};
  gmtime_s(&utc, &now);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// Ends the process the way the crash would have, should the report or the
// callback hang.
DWORD WINAPI Watchdog(void*) {
  WaitForSingleObject(g_state->crashed, INFINITE);
  if (WaitForSingleObject(g_state->calling, kReportMs) == WAIT_OBJECT_0) Sleep(kCallbackMs);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(g_state->exitCode));
  return 0;
}

// Opens "<dir>\crash-<seconds>-<pid>[-n].txt" exclusively; `base` is its
// name without the extension.
HANDLE CreateReport(State& s, time_t now, std::wstring& base) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    base = L"crash-" + std::to_wstring(now) + L"-" + std::to_wstring(GetCurrentProcessId());
    if (attempt) base += L"-" + std::to_wstring(attempt);
    HANDLE file = CreateFileW((s.directory + L"\\" + base + L".txt").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

void Report(EXCEPTION_POINTERS* exception, DWORD code) {
  State& s = *g_state;
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG first = InterlockedCompareExchange(&s.handlingThread, self, 0);
  if (first == self) TerminateProcess(GetCurrentProcess(), code);  // the report itself crashed
  if (first != 0) {
    Sleep(INFINITE);  // another thread reports; it ends the process
  }
  s.exitCode = static_cast<LONG>(code);
  // Armed before anything that may take a lock: another thread may hold the
  // loader's or the heap's, and a hung report would keep the process, and
  // whatever it holds, alive.
  SetEvent(s.crashed);

  const time_t now = std::time(nullptr);
  std::wstring base;
  HANDLE report = CreateReport(s, now, base);
  const std::wstring dumpName = base + L".dmp";
  const std::wstring attachment = s.appendName.empty() ? L"" : base + L"-" + s.appendName;
  if (report != INVALID_HANDLE_VALUE) {
    const void* address = exception ? exception->ExceptionRecord->ExceptionAddress : nullptr;
    Append(report,
           "crash report\r\ntime: " + UtcNow(now) + "\r\nexception: " + Hex(code) +
               "\r\naddress: " + Hex(reinterpret_cast<uintptr_t>(address)) +
               "\r\npid: " + std::to_string(GetCurrentProcessId()) +
               "\r\nthread: " + std::to_string(GetCurrentThreadId()) + "\r\napp id: " + s.appId +
               "\r\nversion: " + s.version + "\r\ndevice id: " + s.deviceId +
               "\r\nminidump: " + Tessel::Sys::ToUtf8(dumpName) + "\r\nattachment: " +
               (attachment.empty() ? std::string("none") : Tessel::Sys::ToUtf8(attachment)) +
               "\r\n");
  }
  // Every thread's stack and registers, with the exception's context.
  HANDLE dump = CreateFileW((s.directory + L"\\" + dumpName).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dump != INVALID_HANDLE_VALUE && s.writeDump) {
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, FALSE};
    s.writeDump(GetCurrentProcess(), GetCurrentProcessId(), dump,
                static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithUnloadedModules),
                exception ? &info : nullptr, nullptr, nullptr);
    FlushFileBuffers(dump);
    CloseHandle(dump);
  }
  if (!attachment.empty()) {
    CopyFileW(s.appendFile.c_str(), (s.directory + L"\\" + attachment).c_str(), TRUE);
  }
  if (s.callback) {
    SetEvent(s.calling);
    const char16_t* message = s.callback();
    if (report != INVALID_HANDLE_VALUE && message) {
      size_t n = 0;
      while (n < 1024 && message[n]) ++n;
      Append(report, "message: " +
                         Tessel::Sys::ToUtf8(
                             std::wstring_view(reinterpret_cast<const wchar_t*>(message), n)) +
                         "\r\n");
    }
  }
  if (report != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(report);
    CloseHandle(report);
  }
}

LONG WINAPI OnException(EXCEPTION_POINTERS* exception) {
  Report(exception, exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception's code
}

void OnAbort(int) {
  Report(nullptr, kAbortCode);
  TerminateProcess(GetCurrentProcess(), kAbortCode);
}

}  // namespace

bool InitSDK(const char16_t* crashDirectory, CrashInfo info, CrashCallback callback) {
  if (g_state) return false;  // once per process
  auto* s = new State();      // lives until the process ends
  s->directory = Field(crashDirectory, 32767);
  while (!s->directory.empty() && (s->directory.back() == L'\\' || s->directory.back() == L'/')) {
    s->directory.pop_back();
  }
  const DWORD attributes = GetFileAttributesW(s->directory.c_str());
  if (s->directory.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    delete s;
    return false;
  }
  const std::wstring appId = Field(info.appId, 64);
  const std::wstring version = Field(info.version, 64);
  const std::wstring deviceId = Field(info.deviceId, 64);
  s->appId = Tessel::Sys::ToUtf8(appId);
  s->version = Tessel::Sys::ToUtf8(version);
  s->deviceId = Tessel::Sys::ToUtf8(deviceId);
  s->appendFile = Field(info.appendFile, 260);
  if (!s->appendFile.empty()) {
    const size_t slash = s->appendFile.find_last_of(L"\\/");
    s->appendName = slash == std::wstring::npos ? s->appendFile : s->appendFile.substr(slash + 1);
  }
  s->callback = callback;
  s->crashed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->calling = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_state = s;
  if (HANDLE watchdog = CreateThread(nullptr, 64 * 1024, Watchdog, nullptr, 0, nullptr)) {
    CloseHandle(watchdog);
  }
  // dbghelp is loaded now, not in the middle of a crash, and from the system
  // directory: it is no KnownDLL, so by name alone the program's own
  // directory would be searched first.
  if (HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    s->writeDump = reinterpret_cast<WriteDump>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  }
  // Room for the filter when the crash is a stack overflow.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(OnException);
  std::signal(SIGABRT, OnAbort);
  return true;
}
