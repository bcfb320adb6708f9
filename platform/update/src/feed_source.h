// Reads the files of one application's folder of a feed, from a local
// directory or over HTTP(S).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace OrbiUpdate3 {

class FeedSource {
 public:
  // `feed` is an absolute directory or an http:// or https:// base URL;
  // `appKey` a plain name. Valid() tells whether the feed could be used.
  FeedSource(const std::string& feed, const std::string& appKey);

  bool Valid() const { return !base_.empty(); }
  // Where the folder is, for messages.
  const std::string& Location() const { return base_; }

  enum class Result { kOk, kMissing, kFailed };
  // A small file, whole; kFailed also when it is larger than `limit`.
  Result Read(const std::string& name, size_t limit, std::string& contents, std::string& error);
  // Hands the file to `sink` piece by piece; a sink returning false, or
  // `cancel` turning true, ends the transfer with kFailed.
  Result Fetch(const std::string& name, const std::function<bool(const char*, size_t)>& sink,
               const std::atomic<bool>& cancel, std::string& error);

 private:
  Result FetchHttp(const std::string& url, const std::function<bool(const char*, size_t)>& sink,
                   const std::atomic<bool>& cancel, bool small, std::string& error);
  Result FetchFile(const std::string& path, const std::function<bool(const char*, size_t)>& sink,
                   const std::atomic<bool>& cancel, std::string& error);

  std::string base_;  // "<feed>/<appKey>"
  bool http_ = false;
};

}  // namespace OrbiUpdate3
