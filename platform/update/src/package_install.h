// Puts a verified package in place.
#pragma once

#include <atomic>
#include <string>

namespace OrbiUpdate3 {

// An existing directory at `installPath` receives the entries of the package,
// a tar archive (gzip allowed): each is written beside its target and renamed
// in once every entry is staged. Entries with an absolute path or "..", links
// that lead outside, entries beneath a link, and anything else that would
// land outside the directory are refused, and then nothing is installed.
// Any other path receives a copy of the package file, renamed in whole.
// Empty on success, else why it failed.
std::string InstallPackage(const std::string& package, const std::string& installPath,
                           const std::atomic<bool>& cancel);

}  // namespace OrbiUpdate3
