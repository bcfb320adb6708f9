// The Windows half of the process's preparation: where DLLs may come from,
// where the C runtime's messages go.
// Only what differs from the POSIX half lives here.
#include <stdlib.h>
#include <windows.h>

#include "tessel/application/entry_point.h"

namespace Tessel {

// The program's directory is searched first by default, and the DLLs
// Windows itself loads on our behalf (by WinHTTP, Winsock, the crash
// reporter) are not all known to the system. Windows 8 and later have the
// call; should it fail, the default order stays, as before.
void PrepareProcess() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A program without a console would otherwise show the C runtime's
  // messages (an abort, a failed assertion) in a box that waits for a click
  // nobody gives; a console program writes them there already.
  _set_error_mode(_OUT_TO_STDERR);
}

}  // namespace Tessel
