// Writes tar archives for tests, hostile ones included: names are stored as
// given.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Tessel::Testing {

// The defaults make a path and data alone a regular file with mode 0644. `data` counts only for
// kFile and `link` only for the two link kinds; WriteTar ignores them elsewhere.
struct TarEntry {
  enum Kind { kFile, kDirectory, kSymlink, kHardlink, kFifo };
  TarEntry(std::string path_, std::string data_ = "", Kind kind_ = kFile, std::string link_ = "",
           int mode_ = 0644)
      : path(std::move(path_)),
        data(std::move(data_)),
        kind(kind_),
        link(std::move(link_)),
        mode(mode_) {}

  std::string path;
  std::string data;  // a file's contents
  Kind kind;
  std::string link;  // a link's target
  int mode;
};

// Entries are written in the order given, so a test can put a link ahead of a file that goes
// through it. A failed open ends only this function, as a fatal assertion does, and the caller
// runs on.
inline void WriteTar(const std::string& file, const std::vector<TarEntry>& entries,
                     bool gzip = false) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
  for (const TarEntry& e : entries) {
    archive_entry* header = archive_entry_new();
    archive_entry_set_pathname(header, e.path.c_str());
    archive_entry_set_perm(header, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(header, AE_IFREG);
        // The size goes into the header ahead of the contents, so it must be set before the header
        // is written.
        archive_entry_set_size(header, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::kDirectory: archive_entry_set_filetype(header, AE_IFDIR); break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(header, AE_IFLNK);
        archive_entry_set_symlink(header, e.link.c_str());
        break;
      case TarEntry::kHardlink:
        // A hard link is a regular file entry with a link target; no size is set, as no contents
        // follow.
        archive_entry_set_filetype(header, AE_IFREG);
        archive_entry_set_hardlink(header, e.link.c_str());
        break;
      case TarEntry::kFifo: archive_entry_set_filetype(header, AE_IFIFO); break;
    }
    EXPECT_EQ(archive_write_header(writer, header), ARCHIVE_OK) << e.path;
    if (e.kind == TarEntry::kFile && !e.data.empty()) {
      archive_write_data(writer, e.data.data(), e.data.size());
    }
    archive_entry_free(header);
  }
  // Closing writes the end-of-archive marker and flushes what the gzip filter still holds.
  archive_write_close(writer);
  archive_write_free(writer);
}

}  // namespace Tessel::Testing
