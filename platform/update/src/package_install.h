// Puts a verified package in place.
#pragma once

#include <atomic>
#include <string>

#include "tessel/sys/status.h"

namespace OrbiUpdate3 {

// An existing directory at `installPath` receives the entries of the package,
// a tar archive (gzip allowed), whole or not at all: each is written and
// synced beside its target, and once every entry is staged they are renamed
// in; what they replace is kept under a second name until the last is in,
// and put back should any fail. Entries with an absolute path or "..", links
// that lead outside, entries beneath a link, and anything else that would
// land outside the directory are refused, and then nothing is installed.
// Any other path receives a copy of the package file, renamed in whole.
// The package is opened once, and installed only when the bytes read from
// that open file have the SHA-256 `sha256` (lowercase hexadecimal): a file
// renamed over it meanwhile is never installed.
//
// Threading: any thread; `cancel` may turn true from any.
// Errors: the Status says why nothing (or, should putting back fail, only
// part) was installed: an entry refused for where it would land is
// std::errc::permission_denied, an archive that is not one
// std::errc::invalid_argument, other bytes than the verified ones
// std::errc::bad_message, a cancel std::errc::operation_canceled, and what
// the system refused its own code.
Tessel::Sys::Status InstallPackage(const std::string& package, const std::string& sha256,
                                   const std::string& installPath, const std::atomic<bool>& cancel);

}  // namespace OrbiUpdate3
