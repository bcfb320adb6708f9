// The Windows half of the system's log: the Event Log. Only what differs
// from the POSIX half lives here.
#include <windows.h>

#include "tessel/application/entry_point.h"
#include "tessel/sys/win32.h"  // ToWide

namespace Tessel {

void ReportToSystemLog(const std::string& line) {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  std::wstring source(path, length);
  source.erase(0, source.find_last_of(L"\\/") + 1);
  if (const size_t dot = source.find_last_of(L'.'); dot != std::wstring::npos) source.erase(dot);
  std::wstring text;
  if (Sys::ToWide(line, text)) return;
  const HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (!log) return;
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, kEventLogMessage, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

}  // namespace Tessel
