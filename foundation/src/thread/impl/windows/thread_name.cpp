// Thread names on Windows: SetThreadDescription where the system has it
// (looked up at run time: older systems lack it), which debuggers and crash
// dumps show.
#include "tessel/foundation/thread/thread_name.h"

#include <windows.h>

#include "impl/windows/win32.h"
#include "tessel/foundation/thread/signal_stack.h"

namespace Tessel {

void SetThreadName(const std::string& name) {
  UseAlternateSignalStack();
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  // A name the system refuses only costs the debugger a label.
  if (describe) describe(GetCurrentThread(), Win32::Wide(name).c_str());
}

}  // namespace Tessel
