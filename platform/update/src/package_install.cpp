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

namespace OrbiUpdate3 {
namespace {

namespace fs = std::filesystem;
using UpdateFiles::File;
using UpdateFiles::LastError;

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
  const long n = source->file->Read(source->buffer.data(), source->buffer.size());
  if (n < 0) {
    archive_set_error(reader, EIO, "%s", LastError().c_str());
    return -1;
  }
  *data = source->buffer.data();
  return n;
}

// Reads the package from its start; the file stays open.
Reader OpenArchive(File& package, Source& source, std::string& error) {
  if (!package.Rewind()) {
    error = "the package cannot be read: " + LastError();
    return nullptr;
  }
  source.file = &package;
  Reader reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &source, nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
    error = "the package is not a tar archive: " + std::string(archive_error_string(reader.get()));
    return nullptr;
  }
  return reader;
}

std::string ArchiveError(archive* reader) {
  const char* text = archive_error_string(reader);
  return "the package cannot be read: " + std::string(text ? text : "unknown error");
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
// empty and "." components dropped; false for an absolute path, "..", or a
// component that would mean something else on Windows.
bool Normalise(const std::string& name, std::string& relative, std::string& error) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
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
    if (const char* meaning = WindowsMeaning(part)) {
      error = "archive entry " + Quote(name) + ": " + Quote(part) + " " + meaning;
      return false;
    }
    if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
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
          if (!LeadsOnlyDownwards(entry.target)) {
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
    fs::path relative = Path(entry.path);
    for (fs::path above = relative.parent_path(); !above.empty(); above = above.parent_path()) {
      auto it = kinds.find(above.generic_u8string());
      if (it != kinds.end() && !IsDirectory(it->second)) {
        error = "archive entry " + Quote(entry.path) + " lies beneath " +
                Quote(above.generic_u8string()) + ", which is no directory";
        return false;
      }
    }
    fs::path target = root / relative;
    fs::path parent = Resolved(target.parent_path());
    if (parent.empty() || !Inside(root, parent)) {
      error = "archive entry " + Quote(entry.path) + " would land outside the install directory";
      return false;
    }
    std::error_code ec;
    const fs::file_status existing = fs::symlink_status(target, ec);
    if (fs::exists(existing) && fs::is_directory(existing) != IsDirectory(entry.kind)) {
      error = "archive entry " + Quote(entry.path) + " would replace " +
              (fs::is_directory(existing) ? "a directory" : "a file or link") + " of that name";
      return false;
    }
    if (entry.kind == Entry::kSymlink) {
      fs::path leads = Resolved(target.parent_path() / Path(entry.target));
      if (leads.empty() || !Inside(root, leads)) {
        error = "archive link " + Quote(entry.path) + " -> " + Quote(entry.target) +
                " leads outside the install directory";
        return false;
      }
    }
  }
  return true;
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
  bool MakeDirectory(const std::string& relative, unsigned mode, std::string& error) {
    fs::path path = root_;
    fs::path rel = Path(relative);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      path /= *part;
      bool last = std::next(part) == rel.end();
      if (UpdateFiles::MakeDirectory(path, last ? (mode | 0700) : 0755)) {
        created_.push_back(path);
      } else if (!UpdateFiles::AlreadyExists()) {
        error = "cannot create " + Text(path) + ": " + LastError();
        return false;
      }
    }
    return true;
  }

  bool StageFile(archive* reader, const Entry& entry, std::string& error) {
    fs::path final = root_ / Path(entry.path);
    fs::path temp;
    File file;
    for (int attempt = 0; !file && attempt < 100; ++attempt) {
      temp = StagingName(final);
      file = File::CreateNew(temp, entry.mode);
      if (!file && !UpdateFiles::AlreadyExists()) break;
    }
    if (!file) {
      error = "cannot write beside " + Text(final) + ": " + LastError();
      return false;
    }
    staged_.push_back({temp, final, {}, false});
    files_[entry.path] = temp;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        error = ArchiveError(reader);
        return false;
      }
      if (!file.WriteAll(buffer.data(), static_cast<size_t>(n))) {
        error = "cannot write beside " + Text(final) + ": " + LastError();
        return false;
      }
    }
    // On disk before any name points at it: a crash never leaves an empty
    // file in place.
    if (!file.Sync() || !file.Close()) {
      error = "cannot write beside " + Text(final) + ": " + LastError();
      return false;
    }
    return true;
  }

  bool StageLink(const Entry& entry, std::string& error) {
    fs::path final = root_ / Path(entry.path);
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path temp = StagingName(final);
      const bool made = entry.kind == Entry::kSymlink
                            ? UpdateFiles::SymbolicLink(entry.target, temp)
                            : UpdateFiles::HardLink(files_.at(entry.target), temp);
      if (made) {
        staged_.push_back({temp, final, {}, false});
        if (entry.kind == Entry::kHardlink) files_[entry.path] = temp;
        return true;
      }
      if (!UpdateFiles::AlreadyExists()) break;
    }
    error = "cannot create the link " + Text(final) + ": " + LastError();
    return false;
  }

  // Moves every staged entry to its place, in archive order; on a failure,
  // puts everything back as it was.
  bool Commit(std::string& error) {
    if (!SyncDirectories(true)) {
      error = "cannot sync the staged package: " + LastError();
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
      // A program still running from the old file keeps it; it goes with
      // the next install.
      if (!item.kept.empty()) UpdateFiles::Remove(item.kept);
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
    std::error_code ec;
    if (fs::exists(fs::symlink_status(item.final, ec))) {
      // A second name for what is there, so that it can be put back.
      for (int attempt = 0; item.kept.empty() && attempt < 100; ++attempt) {
        fs::path kept = NameBeside(item.final, "old");
        if (UpdateFiles::KeepAside(item.final, kept)) {
          item.kept = kept;
        } else if (!UpdateFiles::AlreadyExists()) {
          break;
        }
      }
      if (item.kept.empty()) {
        error = "cannot keep " + Text(item.final) + " while installing: " + LastError();
        return false;
      }
    }
    if (!UpdateFiles::Replace(item.temp, item.final)) {
      error = "cannot rename in " + Text(item.final) + ": " + LastError();
      // Where the name was moved aside, it goes back at once, or stays
      // where the message says.
      if (!item.kept.empty() && !fs::exists(fs::symlink_status(item.final, ec))) {
        if (!UpdateFiles::Replace(item.kept, item.final)) {
          error += "; cannot put back " + Text(item.final) + " (kept as " + Text(item.kept) +
                   "): " + LastError();
        }
        item.kept.clear();
      }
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
      const bool back = it->kept.empty() ? UpdateFiles::Remove(it->final)
                                         : UpdateFiles::Replace(it->kept, it->final);
      if (!back && failed.empty()) {
        failed = "installed in part: cannot put back " + Text(it->final) +
                 (it->kept.empty() ? "" : " (kept as " + Text(it->kept) + ")") + ": " + LastError();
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
      ok = UpdateFiles::SyncDirectory(dir) && ok;
      if (!ok && stopOnFailure) return false;
    }
    return ok;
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

std::string Extract(File& package, const fs::path& root, const std::atomic<bool>& cancel) {
  std::string error;
  std::vector<Entry> plan;
  {
    Source source;
    Reader reader = OpenArchive(package, source, error);
    if (!reader || !Plan(reader.get(), root, plan, error)) return error;
  }
  Source source;
  Reader reader = OpenArchive(package, source, error);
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
        std::string parent = Path(entry.path).parent_path().generic_u8string();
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

std::string Copy(File& in, const std::string& package, const fs::path& target,
                 const std::atomic<bool>& cancel) {
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (target.filename().empty() || !fs::is_directory(parent, ec)) {
    return Text(target) + " is neither a directory nor a file in an existing directory";
  }
  if (!in.Rewind()) return "cannot read " + package + ": " + LastError();
  const fs::file_status existing = fs::status(target, ec);
  const unsigned mode =
      fs::exists(existing) ? static_cast<unsigned>(existing.permissions() & fs::perms::mask) : 0644;
  fs::path temp;
  File out;
  for (int attempt = 0; !out && attempt < 100; ++attempt) {
    temp = StagingName(target);
    out = File::CreateNew(temp, 0600);
    if (!out && !UpdateFiles::AlreadyExists()) break;
  }
  if (!out) return "cannot write beside " + Text(target) + ": " + LastError();
  std::string error;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    if (cancel) {
      error = "cancelled";
      break;
    }
    const long n = in.Read(buffer.data(), buffer.size());
    if (n < 0) {
      error = "cannot read " + package + ": " + LastError();
      break;
    }
    if (n == 0) break;
    if (!out.WriteAll(buffer.data(), static_cast<size_t>(n))) {
      error = "cannot write beside " + Text(target) + ": " + LastError();
      break;
    }
  }
  if (error.empty() && (!out.SetMode(mode) || !out.Sync())) {
    error = "cannot write beside " + Text(target) + ": " + LastError();
  }
  if (!out.Close() && error.empty()) {
    error = "cannot write beside " + Text(target) + ": " + LastError();
  }
  if (error.empty() && !UpdateFiles::Replace(temp, target)) {
    error = "cannot rename in " + Text(target) + ": " + LastError();
  }
  if (error.empty()) UpdateFiles::SyncDirectory(parent);
  if (!error.empty()) UpdateFiles::Remove(temp);
  return error;
}

// Whether the open file's bytes have the digest, read from its start.
std::string Verify(File& file, const std::string& package, const std::string& sha256) {
  UpdateFeed::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const long n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return "cannot read " + package + ": " + LastError();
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
  // Verified and installed through this one open file.
  File file = File::OpenRead(Path(package));
  if (!file) return "cannot read " + package + ": " + LastError();
  if (std::string why = Verify(file, package, sha256); !why.empty()) return why;
  std::error_code ec;
  const fs::path install = Path(installPath);
  if (fs::is_directory(install, ec)) {
    fs::path root = fs::canonical(install, ec);
    if (ec) return "cannot use " + installPath + ": " + ec.message();
    return Extract(file, root, cancel);
  }
  return Copy(file, package, install, cancel);
}

}  // namespace OrbiUpdate3
