// Puts a verified package in place.
#pragma once

#include <atomic>
#include <string>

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
// Empty on success, else why it failed.
std::string InstallPackage(const std::string& package, const std::string& sha256,
                           const std::string& installPath, const std::atomic<bool>& cancel);

}  // namespace OrbiUpdate3
