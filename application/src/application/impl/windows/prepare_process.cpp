// The Windows half of the process's preparation: where DLLs may come from.
// Only what differs from the POSIX half lives here.
#include <windows.h>

#include "tessel/application/entry_point.h"

namespace Tessel {

// The program's directory is searched first by default, and the DLLs
// Windows itself loads on our behalf (by WinHTTP, Winsock, the crash
// reporter) are not all known to the system. Windows 8 and later have the
// call; should it fail, the default order stays, as before.
void PrepareProcess() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace Tessel
