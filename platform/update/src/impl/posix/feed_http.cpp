// The POSIX half of the feed's HTTP(S) transfers, over libcurl. Only what
// differs from the WinHTTP half lives here.
#include <curl/curl.h>

#include <mutex>

#include "feed_source.h"

namespace OrbiUpdate3 {
namespace {

constexpr long kConnectTimeoutMs = 10000;
// Small files must arrive whole within this; packages only have to keep
// moving (at least one byte a second, over any minute).
constexpr long kSmallFileTimeoutMs = 30000;
constexpr long kStallSeconds = 60;

struct Transfer {
  const FeedSource::Sink* sink;
  const std::atomic<bool>* cancel;
  bool refused = false;
};

// Returning fewer bytes than were offered is how a libcurl write callback ends the transfer.
// libcurl then reports a plain write error, so `refused` records that the sink was the cause.
size_t Write(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  if (!(*transfer->sink)(data, size * count)) {
    transfer->refused = true;
    return 0;
  }
  return size * count;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data arrives, so a stalled transfer can be cancelled too.
int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(context)->cancel->load() ? 1 : 0;
}

}  // namespace

FeedSource::Status FeedSource::FetchHttp(const std::string& url, const Sink& sink,
                                         const std::atomic<bool>& cancel, bool small) {
  static std::once_flag once;
  // Global set-up must not race with itself, and sources on several threads may get here at once;
  // the flag lets one run it while the others wait.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (!easy) return Status::Failed(std::errc::not_enough_memory, "the HTTP client could not start");
  Transfer transfer{&sink, &cancel};
  char why[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process and
  // is unsuitable with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own list: without it, the server's answer could lead to a scheme other
  // than the two accepted for the first URL.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // A total limit suits only small files. A large package on a slow line may rightly take longer
  // than 30 seconds, so it fails only after staying below 1 byte a second for 60 seconds.
  if (small) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kSmallFileTimeoutMs);
  } else {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  // Progress callbacks are off by default; without this line Progress would not run and `cancel`
  // would go unnoticed.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, why);
  // Error pages are not handed to the sink.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  // Must come before the cleanup, which frees the handle the answer is read from. The status stays
  // 0 when no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (code == CURLE_OK) return {};
  // FAILONERROR turns answers of 400 and above into this code, so the status tells a missing file
  // (404 or 410) from other refusals such as 500, which becomes protocol_error further down.
  if (code == CURLE_HTTP_RETURNED_ERROR && (status == 404 || status == 410)) {
    return Status::Failed(std::errc::no_such_file_or_directory, url + " is missing");
  }
  if (transfer.refused) {
    return Status::Failed(std::errc::operation_canceled, url + ": its reader stopped");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return Status::Failed(std::errc::operation_canceled, "cancelled");
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    return Status::Failed(std::errc::protocol_error,
                          url + " answered HTTP " + std::to_string(status));
  }
  // libcurl may leave the buffer empty; the general text for the code then stands in.
  return Status::Failed(std::errc::io_error,
                        url + ": " + (why[0] ? why : curl_easy_strerror(code)));
}

}  // namespace OrbiUpdate3
