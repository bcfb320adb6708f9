// The file operations under atomic installs and publishes: files created
// exclusively and synced, names moved over others, what a name held kept
// aside to be put back. One behaviour on both platforms; where Windows
// differs, it is said here.
//
//   UpdateFiles::File file;
//   if (std::error_code error = UpdateFiles::File::CreateNew(temp, 0644, file)) return error;
//   if (std::error_code error = file.WriteAll(data.data(), data.size())) return error;
//
// Threading: every call is independent; a File belongs to one thread.
// Errors: std::error_code with the system's code and text; a name that is
// taken compares equal to std::errc::file_exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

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
  [[nodiscard]] static std::error_code OpenRead(const fs::path& path, File& file,
                                                bool followLink = false);
  // A new file, never an existing one. `mode` is the POSIX permission;
  // `ownerOnly` files can be read by their owner only (on Windows through an
  // access list of the owner alone).
  [[nodiscard]] static std::error_code CreateNew(const fs::path& path, unsigned mode, File& file,
                                                 bool ownerOnly = false);

  explicit operator bool() const;
  // `read` bytes, 0 at the end.
  [[nodiscard]] std::error_code Read(char* buffer, size_t size, size_t& read);
  [[nodiscard]] std::error_code WriteAll(const char* data, size_t size);
  [[nodiscard]] std::error_code Rewind();
  // Sets the POSIX permission bits; Windows keeps what its directory gives.
  [[nodiscard]] std::error_code SetMode(unsigned mode);
  // Makes the contents durable.
  [[nodiscard]] std::error_code Sync();
  // A failure to write that only closing reported.
  std::error_code Close();

 private:
  intptr_t handle_ = -1;
};

// Moves `from` over `to`, replacing it, durably (Windows: write-through).
// On Windows a `to` that a running program holds cannot be replaced, only
// renamed: it is moved to a name of its own beside it (removed once the
// program lets go, at the latest on the next reboot where the process may
// ask for that) and `from` takes its place.
[[nodiscard]] std::error_code Replace(const fs::path& from, const fs::path& to);
// Gives what `path` holds the second name `kept` (a hard link), to be put
// back with Replace; `path` keeps its contents meanwhile.
[[nodiscard]] std::error_code KeepAside(const fs::path& path, const fs::path& kept);
// Removes a file or a link.
std::error_code Remove(const fs::path& path);
// `ownerOnly` as for files.
[[nodiscard]] std::error_code MakeDirectory(const fs::path& path, unsigned mode,
                                            bool ownerOnly = false);
// An empty directory. (Not "RemoveDirectory": windows.h renames that.)
std::error_code RemoveEmptyDirectory(const fs::path& path);
// Makes the names in a directory durable (Windows: done by the moves).
std::error_code SyncDirectory(const fs::path& directory);
[[nodiscard]] std::error_code SymbolicLink(const std::string& target, const fs::path& at);
[[nodiscard]] std::error_code HardLink(const fs::path& existing, const fs::path& at);

}  // namespace UpdateFiles
