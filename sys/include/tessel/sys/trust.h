// Who this process is, as far as trust goes, and what a privileged copy of a
// program may believe: a copy that runs as root, as SYSTEM or elevated must
// not read its settings from a file another user could have written or put
// there, the way a hardened SSH server refuses a key file others can write.
//
//   if (Sys::IsPrivileged()) {
//     if (Sys::Status trust = Sys::CheckTrusted(file, base); !trust.Ok()) {
//       Log("left out: " + trust.Message());  // "/etc/x is writable by others"
//     }
//   }
//
// Trusted, on POSIX: owned by root and writable by neither group nor others.
// On Windows: owned by SYSTEM, Administrators, TrustedInstaller (which owns
// the system's own folders, and which only administrators can act as) or the
// copy's own user (SYSTEM itself, or the elevated administrator, whose
// unelevated processes Windows does not keep apart from it), and no
// access-allowed entry that applies to the object itself gives anyone else a
// right to change it or what it holds (the decision is CheckTrustedDescriptor
// in win32.h, CheckTrustedOwner in posix.h).
//
// Threading: any thread.
// Errors: Status, whose Message() names the object and the reason on one
// line ("C:\ProgramData\corvid is writable by S-1-5-32-545"); a path that
// cannot be examined fails with the system's code.
#pragma once

#include <string>

#include "tessel/sys/status.h"

namespace Tessel::Sys {

// POSIX: the effective user is root. Windows: the process runs as SYSTEM
// (told by its SID, S-1-5-18, as the name is localised), or its token is
// elevated and Administrators is enabled in it. True when the token cannot
// be read: being taken for privileged costs a copy checks, never rights.
bool IsPrivileged();

// Windows: the process runs as SYSTEM, told by its SID. POSIX has no such
// account: a user named "SYSTEM" stands in for it.
bool IsSystemAccount();

// Whether a privileged copy may trust `path` (UTF-8 on Windows): the object
// itself and each directory that holds it, up to but not including `base`,
// or the root of the path when `base` is empty or not one of its
// directories. A base is a directory any user may add to but nobody may take
// another's entry from (%PROGRAMDATA%, a volume's root); on POSIX a sticky
// directory of root's (/tmp) is such a place too, and passes, though others
// may write it. A symbolic link or junction on the way is not trusted.
Status CheckTrusted(const std::string& path, const std::string& base = std::string());

// Creates `path` and the directories missing above it, each (on Windows)
// with a protected access list: SYSTEM and Administrators full control,
// Users read and execute, nothing inherited, handed down to what is made
// inside; on POSIX writable by the owner alone (0755). Directories that
// exist are left as they are.
Status CreateProtectedDirectories(const std::string& path);

}  // namespace Tessel::Sys
