// The Windows half of the process facts: ids and thread names from kernel32.
#include "tessel/sys/process.h"

#include <windows.h>

#include "tessel/sys/win32.h"

namespace Tessel::Sys {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

// SetThreadDescription is looked up at run time: systems before Windows 10
// 1607 lack it.
void NameThisThread(std::string_view name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  std::wstring wide;
  if (describe && !ToWide(name, wide)) describe(GetCurrentThread(), wide.c_str());
}

}  // namespace Tessel::Sys
