#include "package_install.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tessel/platform/update_feed.h"
#include "tessel/platform/update_files.h"
#include "tessel/sys/process.h"
#include "tessel/sys/status.h"

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
namespace Sys = Tessel::Sys;
using UpdateFiles::File;

// What a refusal of the package's contents reads as: where an entry would
// land, or what the archive holds.
constexpr std::errc kRefused = std::errc::permission_denied;
constexpr std::errc kMalformed = std::errc::invalid_argument;

bool Taken(const std::error_code& error) { return error == std::errc::file_exists; }

std::string Quote(const std::string& text) { return "\"" + text + "\""; }
// Paths inside are UTF-8 text, as the archive names them.
fs::path Path(const std::string& utf8) { return fs::u8path(utf8); }
std::string Text(const fs::path& path) { return path.u8string(); }

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// The archive reads the package through the one open file.
struct Source {
  File* file;
  std::vector<char> buffer = std::vector<char>(1 << 16);
};

la_ssize_t ReadSource(archive* reader, void* context, const void** data) {
  auto* source = static_cast<Source*>(context);
  size_t n = 0;
  if (std::error_code error = source->file->Read(source->buffer.data(), source->buffer.size(), n)) {
    archive_set_error(reader, EIO, "%s", error.message().c_str());
    return -1;
  }
  *data = source->buffer.data();
  return static_cast<la_ssize_t>(n);
}

// Reads the package from its start; the file stays open.
Sys::Status OpenArchive(File& package, Source& source, Reader& reader) {
  if (std::error_code error = package.Rewind()) {
    return Sys::Status::Failed(error, "the package cannot be read: " + error.message());
  }
  source.file = &package;
  reader.reset(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &source, nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
    return Sys::Status::Failed(kMalformed, "the package is not a tar archive: " +
                                               std::string(archive_error_string(reader.get())));
  }
  return {};
}

Sys::Status ArchiveError(archive* reader) {
  const char* text = archive_error_string(reader);
  return Sys::Status::Failed(std::errc::io_error, "the package cannot be read: " +
                                                      std::string(text ? text : "unknown error"));
}

// Names Windows gives a device, whatever the extension: "NUL.txt" is NUL.
bool IsDeviceName(std::string part) {
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == ' ') part.pop_back();
  std::transform(part.begin(), part.end(), part.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (part == device) return true;
  }
  // COM1..COM9, LPT1..LPT9, and with the superscripts ¹ ² ³ Windows also takes.
  if (part.size() < 4 || (part.compare(0, 3, "COM") != 0 && part.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string digit = part.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// What a component would mean on Windows, where packages built anywhere are
// installed too: a drive ("C:"), a stream ("file:name"), a separator ("\"),
// a device, or a name Windows silently changes (trailing dot or space).
const char* WindowsMeaning(const std::string& part) {
  if (part.find(':') != std::string::npos) return "names a drive or a stream";
  if (part.find('\\') != std::string::npos) return "holds a backslash, a separator on Windows";
  if (part == "." || part == "..") return nullptr;
  if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
    return "ends in a dot or a space, which Windows drops";
  }
  if (IsDeviceName(part)) return "is a device name on Windows";
  return nullptr;
}

// A name from the archive as a path relative to the install directory, with
// empty and "." components dropped; refused for an absolute path, "..", or
// a component that would mean something else on Windows.
Sys::Status Normalise(const std::string& name, std::string& relative) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
    return Sys::Status::Failed(kRefused, "archive entry " + Quote(name) + " has an absolute path");
  }
  relative.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") {
      return Sys::Status::Failed(
          kRefused, "archive entry " + Quote(name) + " leads outside the install directory");
    }
    if (const char* meaning = WindowsMeaning(part)) {
      return Sys::Status::Failed(
          kRefused, "archive entry " + Quote(name) + ": " + Quote(part) + " " + meaning);
    }
    if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

// A link may only lead downwards: no "..", nothing absolute, and nothing
// Windows would read as a drive, a stream, a separator or a device.
bool LeadsOnlyDownwards(const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = target.find('/', start);
    const std::string part = target.substr(start, slash - start);
    if (part == ".." || WindowsMeaning(part)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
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
  unsigned mode = 0;
};

bool IsDirectory(Entry::Kind kind) { return kind == Entry::kDirectory; }

// Reads every header and decides whether the whole archive may be installed.
Sys::Status Plan(archive* reader, const fs::path& root, std::vector<Entry>& plan) {
  std::map<std::string, Entry::Kind> kinds;
  archive_entry* header = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader, &header)) == ARCHIVE_OK) {
    Entry entry;
    const char* name = archive_entry_pathname(header);
    if (!name) return Sys::Status::Failed(kMalformed, "an archive entry's name cannot be read");
    if (Sys::Status status = Normalise(name, entry.path); !status.Ok()) return status;
    entry.mode = archive_entry_perm(header) & 0777;
    if (const char* hardlink = archive_entry_hardlink(header)) {
      entry.kind = Entry::kHardlink;
      if (Sys::Status status = Normalise(hardlink, entry.target); !status.Ok()) return status;
      auto it = kinds.find(entry.target);
      if (it == kinds.end() || (it->second != Entry::kFile && it->second != Entry::kHardlink)) {
        return Sys::Status::Failed(kRefused, "archive entry " + Quote(name) + " links to " +
                                                 Quote(hardlink) +
                                                 ", which is no file of the package before it");
      }
    } else {
      switch (archive_entry_filetype(header)) {
        case AE_IFREG: entry.kind = Entry::kFile; break;
        case AE_IFDIR: entry.kind = Entry::kDirectory; break;
        case AE_IFLNK: {
          entry.kind = Entry::kSymlink;
          const char* target = archive_entry_symlink(header);
          entry.target = target ? target : "";
          if (!LeadsOnlyDownwards(entry.target)) {
            return Sys::Status::Failed(kRefused, "archive link " + Quote(name) + " -> " +
                                                     Quote(entry.target) +
                                                     " leads outside the install directory");
          }
          break;
        }
        default:
          return Sys::Status::Failed(kMalformed, "archive entry " + Quote(name) +
                                                     " is neither a file, a directory nor a link");
      }
    }
    if (entry.path.empty()) {
      if (entry.kind != Entry::kDirectory) {
        return Sys::Status::Failed(
            kMalformed, "archive entry " + Quote(name) + " names the install directory itself");
      }
      entry.kind = Entry::kSkip;
    } else {
      auto [it, fresh] = kinds.emplace(entry.path, entry.kind);
      if (!fresh && IsDirectory(it->second) != IsDirectory(entry.kind)) {
        return Sys::Status::Failed(kMalformed, "archive entry " + Quote(name) +
                                                   " appears both as a directory and as a file");
      }
      it->second = entry.kind;
    }
    plan.push_back(entry);
    archive_read_data_skip(reader);
  }
  if (rc != ARCHIVE_EOF) return ArchiveError(reader);

  for (const Entry& entry : plan) {
    if (entry.kind == Entry::kSkip) continue;
    fs::path relative = Path(entry.path);
    for (fs::path above = relative.parent_path(); !above.empty(); above = above.parent_path()) {
      auto it = kinds.find(above.generic_u8string());
      if (it != kinds.end() && !IsDirectory(it->second)) {
        return Sys::Status::Failed(kRefused,
                                   "archive entry " + Quote(entry.path) + " lies beneath " +
                                       Quote(above.generic_u8string()) + ", which is no directory");
      }
    }
    fs::path target = root / relative;
    fs::path parent = Resolved(target.parent_path());
    if (parent.empty() || !Inside(root, parent)) {
      return Sys::Status::Failed(kRefused, "archive entry " + Quote(entry.path) +
                                               " would land outside the install directory");
    }
    std::error_code ec;
    const fs::file_status existing = fs::symlink_status(target, ec);
    if (fs::exists(existing) && fs::is_directory(existing) != IsDirectory(entry.kind)) {
      return Sys::Status::Failed(
          kRefused, "archive entry " + Quote(entry.path) + " would replace " +
                        (fs::is_directory(existing) ? "a directory" : "a file or link") +
                        " of that name");
    }
    if (entry.kind == Entry::kSymlink) {
      fs::path leads = Resolved(target.parent_path() / Path(entry.target));
      if (leads.empty() || !Inside(root, leads)) {
        return Sys::Status::Failed(kRefused, "archive link " + Quote(entry.path) + " -> " +
                                                 Quote(entry.target) +
                                                 " leads outside the install directory");
      }
    }
  }
  return {};
}

// A fresh name beside `final`: for staging it ("new") or for keeping what
// it replaces until the whole package is in ("old").
fs::path NameBeside(const fs::path& final, const char* kind) {
  static std::atomic<unsigned> counter{0};
  return final.parent_path() /
         (std::string(".tessel-") + kind + "-" + std::to_string(Tessel::Sys::CurrentProcessId()) +
          "-" + std::to_string(counter.fetch_add(1)));
}
fs::path StagingName(const fs::path& final) { return NameBeside(final, "new"); }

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
  Sys::Status MakeDirectory(const std::string& relative, unsigned mode) {
    fs::path path = root_;
    fs::path rel = Path(relative);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      path /= *part;
      bool last = std::next(part) == rel.end();
      const std::error_code error = UpdateFiles::MakeDirectory(path, last ? (mode | 0700) : 0755);
      if (!error) {
        created_.push_back(path);
      } else if (!Taken(error)) {
        return Sys::Status::Failed(error, "cannot create " + Text(path) + ": " + error.message());
      }
    }
    return {};
  }

  Sys::Status StageFile(archive* reader, const Entry& entry) {
    fs::path final = root_ / Path(entry.path);
    fs::path temp;
    File file;
    std::error_code error;
    for (int attempt = 0; !file && attempt < 100; ++attempt) {
      temp = StagingName(final);
      error = File::CreateNew(temp, entry.mode, file);
      if (error && !Taken(error)) break;
    }
    if (!file) return CannotWriteBeside(final, error);
    staged_.push_back({temp, final, {}, false});
    files_[entry.path] = temp;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return ArchiveError(reader);
      if ((error = file.WriteAll(buffer.data(), static_cast<size_t>(n)))) {
        return CannotWriteBeside(final, error);
      }
    }
    // On disk before any name points at it: a crash never leaves an empty
    // file in place.
    if ((error = file.Sync()) || (error = file.Close())) return CannotWriteBeside(final, error);
    return {};
  }

  Sys::Status StageLink(const Entry& entry) {
    fs::path final = root_ / Path(entry.path);
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path temp = StagingName(final);
      error = entry.kind == Entry::kSymlink ? UpdateFiles::SymbolicLink(entry.target, temp)
                                            : UpdateFiles::HardLink(files_.at(entry.target), temp);
      if (!error) {
        staged_.push_back({temp, final, {}, false});
        if (entry.kind == Entry::kHardlink) files_[entry.path] = temp;
        return {};
      }
      if (!Taken(error)) break;
    }
    return Sys::Status::Failed(error,
                               "cannot create the link " + Text(final) + ": " + error.message());
  }

  // Moves every staged entry to its place, in archive order; on a failure,
  // puts everything back as it was.
  Sys::Status Commit() {
    if (std::error_code error = SyncDirectories(true)) {
      return Sys::Status::Failed(error, "cannot sync the staged package: " + error.message());
    }
    for (Item& item : staged_) {
      if (Sys::Status status = MoveIn(item); !status.Ok()) {
        if (Sys::Status undo = RollBack(); !undo.Ok()) {
          return Sys::Status::Failed(status.Code(), status.Message() + "; " + undo.Message());
        }
        return status;
      }
    }
    SyncDirectories(false);
    for (const Item& item : staged_) {
      // A program still running from the old file keeps it; it goes with
      // the next install.
      if (!item.kept.empty()) UpdateFiles::Remove(item.kept);
    }
    staged_.clear();
    created_.clear();
    return {};
  }

 private:
  struct Item {
    fs::path temp;
    fs::path final;
    fs::path kept;       // what `final` was, until the whole package is in
    bool moved = false;  // `temp` is at `final` now
  };

  static Sys::Status CannotWriteBeside(const fs::path& final, const std::error_code& error) {
    return Sys::Status::Failed(error,
                               "cannot write beside " + Text(final) + ": " + error.message());
  }

  Sys::Status MoveIn(Item& item) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(item.final, ec))) {
      // A second name for what is there, so that it can be put back.
      std::error_code error;
      for (int attempt = 0; item.kept.empty() && attempt < 100; ++attempt) {
        fs::path kept = NameBeside(item.final, "old");
        error = UpdateFiles::KeepAside(item.final, kept);
        if (!error) {
          item.kept = kept;
        } else if (!Taken(error)) {
          break;
        }
      }
      if (item.kept.empty()) {
        return Sys::Status::Failed(
            error, "cannot keep " + Text(item.final) + " while installing: " + error.message());
      }
    }
    if (std::error_code error = UpdateFiles::Replace(item.temp, item.final)) {
      std::string message = "cannot rename in " + Text(item.final) + ": " + error.message();
      // Where the name was moved aside, it goes back at once, or stays
      // where the message says.
      if (!item.kept.empty() && !fs::exists(fs::symlink_status(item.final, ec))) {
        if (std::error_code back = UpdateFiles::Replace(item.kept, item.final)) {
          message += "; cannot put back " + Text(item.final) + " (kept as " + Text(item.kept) +
                     "): " + back.message();
        }
        item.kept.clear();
      }
      return Sys::Status::Failed(error, message);
    }
    item.moved = true;
    return {};
  }

  // Undoes the moves, last first; fails when something could not be put
  // back.
  Sys::Status RollBack() {
    Sys::Status failed;
    for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
      if (!it->moved) continue;
      const std::error_code back = it->kept.empty() ? UpdateFiles::Remove(it->final)
                                                    : UpdateFiles::Replace(it->kept, it->final);
      if (back && failed.Ok()) {
        failed = Sys::Status::Failed(
            back, "installed in part: cannot put back " + Text(it->final) +
                      (it->kept.empty() ? "" : " (kept as " + Text(it->kept) + ")") + ": " +
                      back.message());
      }
      // Put back, or left where the message says.
      it->kept.clear();
      it->moved = false;
    }
    SyncDirectories(false);
    return failed;
  }

  // Syncs every directory that holds a staged name; the first failure.
  std::error_code SyncDirectories(bool stopOnFailure) {
    std::set<fs::path> dirs;
    for (const Item& item : staged_) dirs.insert(item.final.parent_path());
    for (const fs::path& dir : created_) dirs.insert(dir.parent_path());
    std::error_code first;
    for (const fs::path& dir : dirs) {
      const std::error_code error = UpdateFiles::SyncDirectory(dir);
      if (error && !first) first = error;
      if (first && stopOnFailure) break;
    }
    return first;
  }

  void Discard() {
    // Nothing is moved in any more; a name kept is a second name of what is
    // still in place.
    for (const auto& item : staged_) {
      UpdateFiles::Remove(item.temp);
      if (!item.kept.empty()) UpdateFiles::Remove(item.kept);
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
      UpdateFiles::RemoveEmptyDirectory(*it);
    staged_.clear();
    created_.clear();
  }

  fs::path root_;
  std::vector<Item> staged_;
  std::vector<fs::path> created_;
  std::map<std::string, fs::path> files_;
};

Sys::Status Cancelled() { return Sys::Status::Failed(std::errc::operation_canceled, "cancelled"); }

Sys::Status Extract(File& package, const fs::path& root, const std::atomic<bool>& cancel) {
  std::vector<Entry> plan;
  {
    Source source;
    Reader reader;
    if (Sys::Status status = OpenArchive(package, source, reader); !status.Ok()) return status;
    if (Sys::Status status = Plan(reader.get(), root, plan); !status.Ok()) return status;
  }
  Source source;
  Reader reader;
  if (Sys::Status status = OpenArchive(package, source, reader); !status.Ok()) return status;
  Staging staging(root);
  archive_entry* header = nullptr;
  for (const Entry& entry : plan) {
    if (cancel) return Cancelled();
    if (archive_read_next_header(reader.get(), &header) != ARCHIVE_OK) {
      return ArchiveError(reader.get());
    }
    Sys::Status status;
    switch (entry.kind) {
      case Entry::kSkip: break;
      case Entry::kDirectory: status = staging.MakeDirectory(entry.path, entry.mode); break;
      default: {
        std::string parent = Path(entry.path).parent_path().generic_u8string();
        if (!parent.empty()) status = staging.MakeDirectory(parent, 0755);
        if (status.Ok()) {
          status = entry.kind == Entry::kFile ? staging.StageFile(reader.get(), entry)
                                              : staging.StageLink(entry);
        }
      }
    }
    if (!status.Ok()) return status;
  }
  if (cancel) return Cancelled();
  return staging.Commit();
}

Sys::Status Copy(File& in, const std::string& package, const fs::path& target,
                 const std::atomic<bool>& cancel) {
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (target.filename().empty() || !fs::is_directory(parent, ec)) {
    return Sys::Status::Failed(
        std::errc::not_a_directory,
        Text(target) + " is neither a directory nor a file in an existing directory");
  }
  auto cannotRead = [&](const std::error_code& error) {
    return Sys::Status::Failed(error, "cannot read " + package + ": " + error.message());
  };
  auto cannotWrite = [&](const std::error_code& error) {
    return Sys::Status::Failed(error,
                               "cannot write beside " + Text(target) + ": " + error.message());
  };
  if (std::error_code error = in.Rewind()) return cannotRead(error);
  const fs::file_status existing = fs::status(target, ec);
  const unsigned mode =
      fs::exists(existing) ? static_cast<unsigned>(existing.permissions() & fs::perms::mask) : 0644;
  fs::path temp;
  File out;
  std::error_code created;
  for (int attempt = 0; !out && attempt < 100; ++attempt) {
    temp = StagingName(target);
    created = File::CreateNew(temp, 0600, out);
    if (created && !Taken(created)) break;
  }
  if (!out) return cannotWrite(created);
  Sys::Status status;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    if (cancel) {
      status = Cancelled();
      break;
    }
    size_t n = 0;
    if (std::error_code error = in.Read(buffer.data(), buffer.size(), n)) {
      status = cannotRead(error);
      break;
    }
    if (n == 0) break;
    if (std::error_code error = out.WriteAll(buffer.data(), n)) {
      status = cannotWrite(error);
      break;
    }
  }
  std::error_code error;
  if (status.Ok() && ((error = out.SetMode(mode)) || (error = out.Sync()))) {
    status = cannotWrite(error);
  }
  if ((error = out.Close()) && status.Ok()) status = cannotWrite(error);
  if (status.Ok() && (error = UpdateFiles::Replace(temp, target))) {
    status =
        Sys::Status::Failed(error, "cannot rename in " + Text(target) + ": " + error.message());
  }
  if (status.Ok()) UpdateFiles::SyncDirectory(parent);
  if (!status.Ok()) UpdateFiles::Remove(temp);
  return status;
}

// Whether the open file's bytes have the digest, read from its start.
Sys::Status Verify(File& file, const std::string& package, const std::string& sha256) {
  UpdateFeed::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    size_t n = 0;
    if (std::error_code error = file.Read(buffer.data(), buffer.size(), n)) {
      return Sys::Status::Failed(error, "cannot read " + package + ": " + error.message());
    }
    if (n == 0) break;
    digest.Update(buffer.data(), n);
  }
  if (digest.HexDigest() != sha256) {
    return Sys::Status::Failed(std::errc::bad_message,
                               "package checksum mismatch: " + package +
                                   " is not the package that was verified; download it again");
  }
  return {};
}

}  // namespace

Sys::Status InstallPackage(const std::string& package, const std::string& sha256,
                           const std::string& installPath, const std::atomic<bool>& cancel) {
  if (installPath.empty())
    return Sys::Status::Failed(std::errc::invalid_argument, "no install path");
  // Verified and installed through this one open file.
  File file;
  if (std::error_code error = File::OpenRead(Path(package), file)) {
    return Sys::Status::Failed(error, "cannot read " + package + ": " + error.message());
  }
  if (Sys::Status status = Verify(file, package, sha256); !status.Ok()) return status;
  std::error_code ec;
  const fs::path install = Path(installPath);
  if (fs::is_directory(install, ec)) {
    fs::path root = fs::canonical(install, ec);
    if (ec) return Sys::Status::Failed(ec, "cannot use " + installPath + ": " + ec.message());
    return Extract(file, root, cancel);
  }
  return Copy(file, package, install, cancel);
}

}  // namespace OrbiUpdate3
