#include "package_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tessel/platform/update_feed.h"

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& text) { return "\"" + text + "\""; }
std::string Errno(int code) { return std::strerror(code); }

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// Reads the package from its start; the descriptor stays open.
Reader OpenArchive(int package, std::string& error) {
  if (lseek(package, 0, SEEK_SET) != 0) {
    error = "the package cannot be read: " + Errno(errno);
    return nullptr;
  }
  Reader reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), package, 1 << 16) != ARCHIVE_OK) {
    error = "the package is not a tar archive: " + std::string(archive_error_string(reader.get()));
    return nullptr;
  }
  return reader;
}

std::string ArchiveError(archive* reader) {
  const char* text = archive_error_string(reader);
  return "the package cannot be read: " + std::string(text ? text : "unknown error");
}

// A name from the archive as a path relative to the install directory, with
// empty and "." components dropped; false for an absolute path or "..".
bool Normalise(const std::string& name, std::string& relative, std::string& error) {
  if (!name.empty() && name[0] == '/') {
    error = "archive entry " + Quote(name) + " has an absolute path";
    return false;
  }
  relative.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") {
      error = "archive entry " + Quote(name) + " leads outside the install directory";
      return false;
    }
    if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool HasParentStep(const std::string& path) {
  for (const auto& part : fs::path(path)) {
    if (part == "..") return true;
  }
  return false;
}

bool Inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Where `path` really leads, following the links that exist on disk.
fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? fs::path() : resolved;
}

struct Entry {
  enum Kind { kSkip, kFile, kDirectory, kSymlink, kHardlink } kind = kSkip;
  std::string path;    // relative to the install directory
  std::string target;  // a symlink's text, or the relative path of a hard link's file
  mode_t mode = 0;
};

bool IsDirectory(Entry::Kind kind) { return kind == Entry::kDirectory; }

// Reads every header and decides whether the whole archive may be installed.
bool Plan(archive* reader, const fs::path& root, std::vector<Entry>& plan, std::string& error) {
  std::map<std::string, Entry::Kind> kinds;
  archive_entry* header = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader, &header)) == ARCHIVE_OK) {
    Entry entry;
    const char* name = archive_entry_pathname(header);
    if (!name) {
      error = "an archive entry's name cannot be read";
      return false;
    }
    if (!Normalise(name, entry.path, error)) return false;
    entry.mode = archive_entry_perm(header) & 0777;
    if (const char* hardlink = archive_entry_hardlink(header)) {
      entry.kind = Entry::kHardlink;
      if (!Normalise(hardlink, entry.target, error)) return false;
      auto it = kinds.find(entry.target);
      if (it == kinds.end() || (it->second != Entry::kFile && it->second != Entry::kHardlink)) {
        error = "archive entry " + Quote(name) + " links to " + Quote(hardlink) +
                ", which is no file of the package before it";
        return false;
      }
    } else {
      switch (archive_entry_filetype(header)) {
        case AE_IFREG: entry.kind = Entry::kFile; break;
        case AE_IFDIR: entry.kind = Entry::kDirectory; break;
        case AE_IFLNK: {
          entry.kind = Entry::kSymlink;
          const char* target = archive_entry_symlink(header);
          entry.target = target ? target : "";
          // Without ".." a relative link can only lead downwards.
          if (entry.target.empty() || entry.target[0] == '/' || HasParentStep(entry.target)) {
            error = "archive link " + Quote(name) + " -> " + Quote(entry.target) +
                    " leads outside the install directory";
            return false;
          }
          break;
        }
        default:
          error = "archive entry " + Quote(name) + " is neither a file, a directory nor a link";
          return false;
      }
    }
    if (entry.path.empty()) {
      if (entry.kind != Entry::kDirectory) {
        error = "archive entry " + Quote(name) + " names the install directory itself";
        return false;
      }
      entry.kind = Entry::kSkip;
    } else {
      auto [it, fresh] = kinds.emplace(entry.path, entry.kind);
      if (!fresh && IsDirectory(it->second) != IsDirectory(entry.kind)) {
        error = "archive entry " + Quote(name) + " appears both as a directory and as a file";
        return false;
      }
      it->second = entry.kind;
    }
    plan.push_back(entry);
    archive_read_data_skip(reader);
  }
  if (rc != ARCHIVE_EOF) {
    error = ArchiveError(reader);
    return false;
  }

  for (const Entry& entry : plan) {
    if (entry.kind == Entry::kSkip) continue;
    fs::path relative(entry.path);
    for (fs::path above = relative.parent_path(); !above.empty(); above = above.parent_path()) {
      auto it = kinds.find(above.string());
      if (it != kinds.end() && !IsDirectory(it->second)) {
        error = "archive entry " + Quote(entry.path) + " lies beneath " + Quote(above.string()) +
                ", which is no directory";
        return false;
      }
    }
    fs::path target = root / relative;
    fs::path parent = Resolved(target.parent_path());
    if (parent.empty() || !Inside(root, parent)) {
      error = "archive entry " + Quote(entry.path) + " would land outside the install directory";
      return false;
    }
    struct stat existing;
    if (lstat(target.c_str(), &existing) == 0 &&
        S_ISDIR(existing.st_mode) != IsDirectory(entry.kind)) {
      error = "archive entry " + Quote(entry.path) + " would replace " +
              (S_ISDIR(existing.st_mode) ? "a directory" : "a file or link") + " of that name";
      return false;
    }
    if (entry.kind == Entry::kSymlink) {
      fs::path leads = Resolved(target.parent_path() / entry.target);
      if (leads.empty() || !Inside(root, leads)) {
        error = "archive link " + Quote(entry.path) + " -> " + Quote(entry.target) +
                " leads outside the install directory";
        return false;
      }
    }
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A fresh name beside `final`: for staging it ("new") or for keeping what
// it replaces until the whole package is in ("old").
fs::path NameBeside(const fs::path& final, const char* kind) {
  static std::atomic<unsigned> counter{0};
  return final.parent_path() / (std::string(".tessel-") + kind + "-" + std::to_string(getpid()) +
                                "-" + std::to_string(counter.fetch_add(1)));
}
fs::path StagingName(const fs::path& final) { return NameBeside(final, "new"); }

// Makes the names in a directory durable.
bool SyncDirectory(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// What has been put down so far, and its undoing. Every entry is staged and
// synced beside its place first; then they are moved in one by one, each
// replaced entry kept under a name of its own, so that a failure at any
// point puts back exactly what was there.
class Staging {
 public:
  explicit Staging(fs::path root) : root_(std::move(root)) {}
  ~Staging() { Discard(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Creates the directory and those above it up to the root.
  bool MakeDirectory(const std::string& relative, mode_t mode, std::string& error) {
    fs::path path = root_;
    fs::path rel(relative);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      path /= *part;
      bool last = std::next(part) == rel.end();
      if (mkdir(path.c_str(), last ? (mode | 0700) : 0755) == 0) {
        created_.push_back(path);
      } else if (errno != EEXIST) {
        error = "cannot create " + path.string() + ": " + Errno(errno);
        return false;
      }
    }
    return true;
  }

  bool StageFile(archive* reader, const Entry& entry, std::string& error) {
    fs::path final = root_ / entry.path;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = StagingName(final);
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      error = "cannot write beside " + final.string() + ": " + Errno(errno);
      return false;
    }
    staged_.push_back({temp, final, {}, false});
    files_[entry.path] = temp;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        close(fd);
        error = ArchiveError(reader);
        return false;
      }
      if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
        error = "cannot write beside " + final.string() + ": " + Errno(errno);
        close(fd);
        return false;
      }
    }
    // On disk before any name points at it: a crash never leaves an empty
    // file in place.
    const bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !synced) {
      error = "cannot write beside " + final.string() + ": " + Errno(errno);
      return false;
    }
    return true;
  }

  bool StageLink(const Entry& entry, std::string& error) {
    fs::path final = root_ / entry.path;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path temp = StagingName(final);
      int rc = entry.kind == Entry::kSymlink ? symlink(entry.target.c_str(), temp.c_str())
                                             : link(files_.at(entry.target).c_str(), temp.c_str());
      if (rc == 0) {
        staged_.push_back({temp, final, {}, false});
        if (entry.kind == Entry::kHardlink) files_[entry.path] = temp;
        return true;
      }
      if (errno != EEXIST) break;
    }
    error = "cannot create the link " + final.string() + ": " + Errno(errno);
    return false;
  }

  // Moves every staged entry to its place, in archive order; on a failure,
  // puts everything back as it was.
  bool Commit(std::string& error) {
    if (!SyncDirectories(true)) {
      error = "cannot sync the staged package: " + Errno(errno);
      return false;
    }
    for (Item& item : staged_) {
      if (!MoveIn(item, error)) {
        if (std::string undo = RollBack(); !undo.empty()) error += "; " + undo;
        return false;
      }
    }
    SyncDirectories(false);
    for (const Item& item : staged_) {
      if (!item.kept.empty()) unlink(item.kept.c_str());
    }
    staged_.clear();
    created_.clear();
    return true;
  }

 private:
  struct Item {
    fs::path temp;
    fs::path final;
    fs::path kept;       // what `final` was, until the whole package is in
    bool moved = false;  // `temp` is at `final` now
  };

  bool MoveIn(Item& item, std::string& error) {
    struct stat existing;
    if (lstat(item.final.c_str(), &existing) == 0) {
      // A second name for what is there, so that it can be put back.
      for (int attempt = 0; item.kept.empty() && attempt < 100; ++attempt) {
        fs::path kept = NameBeside(item.final, "old");
        if (link(item.final.c_str(), kept.c_str()) == 0) {
          item.kept = kept;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (item.kept.empty()) {
        error = "cannot keep " + item.final.string() + " while installing: " + Errno(errno);
        return false;
      }
    }
    if (rename(item.temp.c_str(), item.final.c_str()) != 0) {
      error = "cannot rename in " + item.final.string() + ": " + Errno(errno);
      return false;
    }
    item.moved = true;
    return true;
  }

  // Undoes the moves, last first. Empty when everything is back.
  std::string RollBack() {
    std::string failed;
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
      if (!it->moved) continue;
      const int rc = it->kept.empty() ? unlink(it->final.c_str())
                                      : rename(it->kept.c_str(), it->final.c_str());
      if (rc != 0 && failed.empty()) {
        failed = "installed in part: cannot put back " + it->final.string() +
                 (it->kept.empty() ? "" : " (kept as " + it->kept.string() + ")") + ": " +
                 Errno(errno);
      }
      // Put back, or left where the message says.
      it->kept.clear();
      it->moved = false;
    }
    SyncDirectories(false);
    return failed;
  }

  // Syncs every directory that holds a staged name.
  bool SyncDirectories(bool stopOnFailure) {
    std::set<fs::path> dirs;
    for (const Item& item : staged_) dirs.insert(item.final.parent_path());
    for (const fs::path& dir : created_) dirs.insert(dir.parent_path());
    bool ok = true;
    for (const fs::path& dir : dirs) {
      ok = SyncDirectory(dir) && ok;
      if (!ok && stopOnFailure) return false;
    }
    return ok;
  }

  void Discard() {
    // Nothing is moved in any more; a name kept is a second name of what is
    // still in place.
    for (const auto& item : staged_) {
      unlink(item.temp.c_str());
      if (!item.kept.empty()) unlink(item.kept.c_str());
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) rmdir(it->c_str());
    staged_.clear();
    created_.clear();
  }

  fs::path root_;
  std::vector<Item> staged_;
  std::vector<fs::path> created_;
  std::map<std::string, fs::path> files_;
};

std::string Extract(int package, const fs::path& root, const std::atomic<bool>& cancel) {
  std::string error;
  std::vector<Entry> plan;
  {
    Reader reader = OpenArchive(package, error);
    if (!reader || !Plan(reader.get(), root, plan, error)) return error;
  }
  Reader reader = OpenArchive(package, error);
  if (!reader) return error;
  Staging staging(root);
  archive_entry* header = nullptr;
  for (const Entry& entry : plan) {
    if (cancel) return "cancelled";
    if (archive_read_next_header(reader.get(), &header) != ARCHIVE_OK) {
      return ArchiveError(reader.get());
    }
    bool ok = true;
    switch (entry.kind) {
      case Entry::kSkip: break;
      case Entry::kDirectory: ok = staging.MakeDirectory(entry.path, entry.mode, error); break;
      default: {
        std::string parent = fs::path(entry.path).parent_path().string();
        ok = (parent.empty() || staging.MakeDirectory(parent, 0755, error)) &&
             (entry.kind == Entry::kFile ? staging.StageFile(reader.get(), entry, error)
                                         : staging.StageLink(entry, error));
      }
    }
    if (!ok) return error;
  }
  if (cancel) return "cancelled";
  return staging.Commit(error) ? std::string() : error;
}

std::string Copy(int in, const std::string& package, const fs::path& target,
                 const std::atomic<bool>& cancel) {
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (target.filename().empty() || !fs::is_directory(parent, ec)) {
    return target.string() + " is neither a directory nor a file in an existing directory";
  }
  if (lseek(in, 0, SEEK_SET) != 0) return "cannot read " + package + ": " + Errno(errno);
  struct stat existing;
  mode_t mode = stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 0777) : 0644;
  fs::path temp;
  int out = -1;
  for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
    temp = StagingName(target);
    out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return "cannot write beside " + target.string() + ": " + Errno(errno);
  std::string error;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    if (cancel) {
      error = "cancelled";
      break;
    }
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + package + ": " + Errno(errno);
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      error = "cannot write beside " + target.string() + ": " + Errno(errno);
      break;
    }
  }
  if (error.empty() && (fchmod(out, mode) != 0 || fsync(out) != 0)) {
    error = "cannot write beside " + target.string() + ": " + Errno(errno);
  }
  if (close(out) != 0 && error.empty()) {
    error = "cannot write beside " + target.string() + ": " + Errno(errno);
  }
  if (error.empty() && rename(temp.c_str(), target.c_str()) != 0) {
    error = "cannot rename in " + target.string() + ": " + Errno(errno);
  }
  if (error.empty()) SyncDirectory(parent);
  if (!error.empty()) unlink(temp.c_str());
  return error;
}

// A descriptor that closes itself.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Whether the open file's bytes have the digest, read from its start.
std::string Verify(int fd, const std::string& package, const std::string& sha256) {
  UpdateFeed::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + package + ": " + Errno(errno);
    if (n == 0) break;
    digest.Update(buffer.data(), static_cast<size_t>(n));
  }
  if (digest.HexDigest() != sha256) {
    return "package checksum mismatch: " + package +
           " is not the package that was verified; download it again";
  }
  return "";
}

}  // namespace

std::string InstallPackage(const std::string& package, const std::string& sha256,
                           const std::string& installPath, const std::atomic<bool>& cancel) {
  if (installPath.empty()) return "no install path";
  // Verified and installed through this one descriptor.
  File file(open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Fd() < 0) return "cannot read " + package + ": " + Errno(errno);
  if (std::string why = Verify(file.Fd(), package, sha256); !why.empty()) return why;
  std::error_code ec;
  if (fs::is_directory(installPath, ec)) {
    fs::path root = fs::canonical(installPath, ec);
    if (ec) return "cannot use " + installPath + ": " + ec.message();
    return Extract(file.Fd(), root, cancel);
  }
  return Copy(file.Fd(), package, installPath, cancel);
}

}  // namespace OrbiUpdate3
