// Acting as the console session's user on Windows: that session's token,
// duplicated for impersonation on the calling thread.
#include "tessel/foundation/system/console_user_impersonation.h"

#include <windows.h>
#include <wtsapi32.h>

#include "tessel/sys/win32.h"

namespace Tessel {

ConsoleUserImpersonation::ConsoleUserImpersonation() {
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return;
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) return;
  Sys::UniqueHandle sessionToken(token);
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(sessionToken.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                        TokenPrimary, &duplicate))
    return;
  Sys::UniqueHandle userToken(duplicate);
  active_ = ImpersonateLoggedOnUser(userToken.Get()) != FALSE;
}

ConsoleUserImpersonation::~ConsoleUserImpersonation() { Revert(); }

void ConsoleUserImpersonation::Revert() {
  if (!active_) return;
  RevertToSelf();
  active_ = false;
}

}  // namespace Tessel
