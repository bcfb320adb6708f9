// Whole-file reads and crash-safe whole-file writes.
//
// Threading: any thread; two writers of one file leave one's whole text.
#pragma once

#include <string>
#include <system_error>

namespace Tessel {

// Reads the file in text mode: a carriage return before a line feed is
// dropped. False, with the reason in error, when it cannot be read (a
// missing file compares equal to std::errc::no_such_file_or_directory).
bool ReadTextFile(const std::string& path, std::string& text, std::error_code& error);

// Replaces the file's contents with text so that, whatever happens, the file
// holds either the old or the new contents: the text goes to a temporary file
// beside it, which is flushed to disk and renamed over the old one with the
// old one's permissions (on POSIX also its owner and group where permitted).
// Where no file can be created beside an existing one, it is rewritten in
// place instead. A symbolic link is written through, not replaced. Missing
// directories are created. A new file gets the POSIX permission bits
// newFileMode less the umask; on Windows, the access list its directory
// hands down, or, when newFileMode gives group and others nothing (0600),
// one that lets the user alone in (and a replacement is new there, so it
// gets the same). Throws std::system_error.
void ReplaceTextFile(const std::string& path, const std::string& text, unsigned newFileMode = 0666);

// Removes the file. True when it is gone, also when it was never there;
// false, with the reason in error, when it stays.
bool RemoveFile(const std::string& path, std::error_code& error);

}  // namespace Tessel
