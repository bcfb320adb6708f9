// The console control routine of the live TerminationSignals object, for
// tests: Wine does not deliver generated console events to it.
#pragma once

#include <windows.h>

namespace Tessel {

BOOL WINAPI OnConsoleControl(DWORD type);

}  // namespace Tessel
