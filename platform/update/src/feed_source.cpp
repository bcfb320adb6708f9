// What the local and the HTTP(S) feeds share; the HTTP transfers live in the
// halves (impl/*/feed_http.cpp).
#include "feed_source.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "tessel/platform/update_files.h"

namespace OrbiUpdate3 {
namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

FeedSource::FeedSource(const std::string& feed, const std::string& appKey) {
  // Slashes at the end are dropped so that names join with exactly one: "/srv/feed//" with the key
  // "app" gives "/srv/feed/app". The loop stops at one character, which keeps the root "/" from
  // becoming empty.
  std::string base = feed;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  http_ = StartsWith(base, "http://") || StartsWith(base, "https://");
  // A relative directory leaves base_ empty, which is what Valid() reports; it would otherwise
  // depend on the process's working directory.
  if (!http_ && !std::filesystem::u8path(base).is_absolute()) return;
  base_ = base + "/" + appKey;
}

bool FeedSource::Missing(const Status& status) {
  return status.Code() == std::errc::no_such_file_or_directory;
}

FeedSource::Status FeedSource::Read(const std::string& name, size_t limit, std::string& contents) {
  static const std::atomic<bool> never{false};
  contents.clear();
  const std::string where = base_ + "/" + name;
  bool tooLarge = false;
  auto sink = [&](const char* data, size_t size) {
    // Checked before appending, so contents never grows past the limit: with a limit of 100 and 90
    // bytes held, a piece of 11 is refused and a piece of 10 still fits.
    if (contents.size() + size > limit) {
      tooLarge = true;
      return false;
    }
    contents.append(data, size);
    return true;
  };
  Status status = http_ ? FetchHttp(where, sink, never, true) : FetchFile(where, sink, never);
  // Asked before the transfer's own status, because a sink that stops shows up there as
  // operation_canceled and would hide the real reason.
  if (tooLarge) {
    return Status::Failed(std::errc::file_too_large,
                          where + " is larger than " + std::to_string(limit) + " bytes");
  }
  return status;
}

FeedSource::Status FeedSource::Fetch(const std::string& name, const Sink& sink,
                                     const std::atomic<bool>& cancel) {
  const std::string where = base_ + "/" + name;
  return http_ ? FetchHttp(where, sink, cancel, false) : FetchFile(where, sink, cancel);
}

FeedSource::Status FeedSource::FetchFile(const std::string& path, const Sink& sink,
                                         const std::atomic<bool>& cancel) {
  const std::filesystem::path file_path = std::filesystem::u8path(path);
  UpdateFiles::File file;
  if (std::error_code error = UpdateFiles::File::OpenRead(file_path, file, true)) {
    std::error_code ec;
    // The open error alone differs between systems, so the name is looked up again. A link whose
    // target is gone also counts as missing, since status() follows links.
    if (!std::filesystem::exists(std::filesystem::status(file_path, ec))) {
      return Status::Failed(std::errc::no_such_file_or_directory, path + " is missing");
    }
    return Status::Failed(error, "cannot read " + path + ": " + error.message());
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // The flag is looked at once per piece of at most 64 KiB, so a cancel takes effect between
    // reads and not within one.
    if (cancel) return Status::Failed(std::errc::operation_canceled, "cancelled");
    size_t n = 0;
    if (std::error_code error = file.Read(buffer.data(), buffer.size(), n)) {
      return Status::Failed(error, "cannot read " + path + ": " + error.message());
    }
    if (n == 0) return {};
    if (!sink(buffer.data(), n)) {
      return Status::Failed(std::errc::operation_canceled, path + ": its reader stopped");
    }
  }
}

}  // namespace OrbiUpdate3
