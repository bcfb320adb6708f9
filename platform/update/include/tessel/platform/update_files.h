// The file operations under atomic installs and publishes: files created
// exclusively and synced, names moved over others, what a name held kept
// aside to be put back. One behaviour on both platforms; where Windows
// differs, it is said here. Errors are return values; LastError() says why.
// Threading: every call is independent; a File belongs to one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace UpdateFiles {

namespace fs = std::filesystem;

// A file handle that closes itself.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // For reading; a final symbolic link is followed only when asked.
  static File OpenRead(const fs::path& path, bool followLink = false);
  // A new file, never an existing one (AlreadyExists() then tells so).
  // `mode` is the POSIX permission; `ownerOnly` files can be read by their
  // owner only (on Windows through an access list of the owner alone).
  static File CreateNew(const fs::path& path, unsigned mode, bool ownerOnly = false);

  explicit operator bool() const;
  // Bytes read, 0 at the end, -1 on an error.
  long Read(char* buffer, size_t size);
  bool WriteAll(const char* data, size_t size);
  bool Rewind();
  // Sets the POSIX permission bits; Windows keeps what its directory gives.
  bool SetMode(unsigned mode);
  // Makes the contents durable.
  bool Sync();
  // False when closing reported a failure to write.
  bool Close();

 private:
  intptr_t handle_ = -1;
};

// Why the last call on this thread failed.
std::string LastError();
// Whether the last call on this thread failed because the name was taken.
bool AlreadyExists();

// Moves `from` over `to`, replacing it, durably (Windows: write-through).
// On Windows a `to` that a running program holds cannot be replaced, only
// renamed: it is moved to a name of its own beside it (removed once the
// program lets go, at the latest on the next reboot where the process may
// ask for that) and `from` takes its place.
bool Replace(const fs::path& from, const fs::path& to);
// Gives what `path` holds the second name `kept` (a hard link), to be put
// back with Replace; `path` keeps its contents meanwhile.
bool KeepAside(const fs::path& path, const fs::path& kept);
// Removes a file or a link.
bool Remove(const fs::path& path);
// Fails with AlreadyExists() where the name is taken; `ownerOnly` as for
// files.
bool MakeDirectory(const fs::path& path, unsigned mode, bool ownerOnly = false);
// An empty directory. (Not "RemoveDirectory": windows.h renames that.)
bool RemoveEmptyDirectory(const fs::path& path);
// Makes the names in a directory durable (Windows: done by the moves).
bool SyncDirectory(const fs::path& directory);
bool SymbolicLink(const std::string& target, const fs::path& at);
bool HardLink(const fs::path& existing, const fs::path& at);

}  // namespace UpdateFiles
