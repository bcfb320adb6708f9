// What ends the crash test on Windows: an access violation, its code the
// process's status.
#include "crash_process.h"

#include <windows.h>

namespace Tessel {

bool EndedByTheCrashTest(const Testing::ChildResult& result) {
  return static_cast<DWORD>(result.exitCode) == EXCEPTION_ACCESS_VIOLATION;
}
const char* const kCrashTestReportLine = "exception: 0xc0000005";

}  // namespace Tessel
