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
  std::string base = feed;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  http_ = StartsWith(base, "http://") || StartsWith(base, "https://");
  if (!http_ && !std::filesystem::u8path(base).is_absolute()) return;
  base_ = base + "/" + appKey;
}

FeedSource::Result FeedSource::Read(const std::string& name, size_t limit, std::string& contents,
                                    std::string& error) {
  static const std::atomic<bool> never{false};
  contents.clear();
  std::string where = base_ + "/" + name;
  auto sink = [&](const char* data, size_t size) {
    if (contents.size() + size > limit) {
      error = where + " is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    contents.append(data, size);
    return true;
  };
  return http_ ? FetchHttp(where, sink, never, true, error) : FetchFile(where, sink, never, error);
}

FeedSource::Result FeedSource::Fetch(const std::string& name,
                                     const std::function<bool(const char*, size_t)>& sink,
                                     const std::atomic<bool>& cancel, std::string& error) {
  std::string where = base_ + "/" + name;
  return http_ ? FetchHttp(where, sink, cancel, false, error)
               : FetchFile(where, sink, cancel, error);
}

FeedSource::Result FeedSource::FetchFile(const std::string& path,
                                         const std::function<bool(const char*, size_t)>& sink,
                                         const std::atomic<bool>& cancel, std::string& error) {
  const std::filesystem::path file_path = std::filesystem::u8path(path);
  UpdateFiles::File file = UpdateFiles::File::OpenRead(file_path, true);
  if (!file) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(file_path, ec))) {
      return Result::kMissing;
    }
    error = "cannot read " + path + ": " + UpdateFiles::LastError();
    return Result::kFailed;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    if (cancel) {
      error = "cancelled";
      return Result::kFailed;
    }
    const long n = file.Read(buffer.data(), buffer.size());
    if (n < 0) {
      error = "cannot read " + path + ": " + UpdateFiles::LastError();
      return Result::kFailed;
    }
    if (n == 0) return Result::kOk;
    if (!sink(buffer.data(), static_cast<size_t>(n))) return Result::kFailed;
  }
}

}  // namespace OrbiUpdate3
