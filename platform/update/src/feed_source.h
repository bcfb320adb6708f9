// Reads the files of one application's folder of a feed, from a local
// directory or over HTTP(S).
//
// Threading: a FeedSource belongs to one thread; `cancel` may turn true
// from any.
// Errors: a Status whose message says what failed and where; a file the
// feed does not have is std::errc::no_such_file_or_directory (Missing), a
// transfer cancelled or stopped by its sink std::errc::operation_canceled.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "tessel/sys/status.h"

namespace OrbiUpdate3 {

class FeedSource {
 public:
  using Status = Tessel::Sys::Status;
  using Sink = std::function<bool(const char*, size_t)>;

  // `feed` is an absolute directory or an http:// or https:// base URL;
  // `appKey` a plain name. Valid() tells whether the feed could be used.
  FeedSource(const std::string& feed, const std::string& appKey);

  bool Valid() const { return !base_.empty(); }
  // Where the folder is, for messages.
  const std::string& Location() const { return base_; }

  // Whether `status` says the feed has no such file.
  static bool Missing(const Status& status);

  // A small file, whole; fails also when it is larger than `limit`.
  Status Read(const std::string& name, size_t limit, std::string& contents);
  // Hands the file to `sink` piece by piece; a sink returning false, or
  // `cancel` turning true, ends the transfer.
  Status Fetch(const std::string& name, const Sink& sink, const std::atomic<bool>& cancel);

 private:
  Status FetchHttp(const std::string& url, const Sink& sink, const std::atomic<bool>& cancel,
                   bool small);
  Status FetchFile(const std::string& path, const Sink& sink, const std::atomic<bool>& cancel);

  std::string base_;  // "<feed>/<appKey>"
  bool http_ = false;
};

}  // namespace OrbiUpdate3
