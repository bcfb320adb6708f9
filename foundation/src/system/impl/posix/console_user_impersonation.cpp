// The POSIX half of console-user impersonation: the file-system ids of the
// active seat's user. Only what differs from the Windows half lives here.
#include "tessel/foundation/system/console_user_impersonation.h"

#include "system/impl/posix/console_user.h"

namespace Tessel {

ConsoleUserImpersonation::ConsoleUserImpersonation() {
  std::optional<uid_t> uid = Impl::ConsoleUserId();
  active_ = uid && Impl::ActAsUser(*uid);
}

ConsoleUserImpersonation::~ConsoleUserImpersonation() { Revert(); }

void ConsoleUserImpersonation::Revert() {
  if (!active_) return;
  Impl::ActAsSelf();
  active_ = false;
}

}  // namespace Tessel
