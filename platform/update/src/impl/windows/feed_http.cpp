// The Windows half of the feed's HTTP(S) transfers, over WinHTTP with the
// proxy and certificate store of the user's machine. A watcher ends a
// blocked transfer when it is cancelled, by closing its request handle.
// Only what differs from the libcurl half lives here.
#include <chrono>
#include <thread>
#include <utility>

#include "feed_source.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/win32.h"
#include "win_http.h"

namespace OrbiUpdate3 {
namespace {

constexpr DWORD kConnectTimeoutMs = 10000;
// Small files must arrive whole within this; packages only have to keep
// moving (no read may wait longer than a minute).
constexpr auto kSmallFileTimeout = std::chrono::seconds(30);
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr DWORD kMaxRedirects = 5;
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

// Closes the request once `cancel` turns true, until the transfer is over.
class CancelWatch {
 public:
  CancelWatch(HINTERNET request, const std::atomic<bool>& cancel)
      : request_(request), thread_([this, &cancel] { Watch(cancel); }) {}
  ~CancelWatch() {
    {
      Tessel::MutexLock lock(mutex_);
      over_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // The request handle, unless the watch closed it; the caller closes it.
  HINTERNET Release() {
    Tessel::MutexLock lock(mutex_);
    over_ = true;
    changed_.NotifyAll();
    return std::exchange(request_, nullptr);
  }

 private:
  void Watch(const std::atomic<bool>& cancel) {
    Tessel::MutexLock lock(mutex_);
    while (!over_) {
      if (cancel) {
        if (request_) WinHttpCloseHandle(std::exchange(request_, nullptr));
        return;
      }
      changed_.WaitUntil(lock, std::chrono::steady_clock::now() + kCancelCheck);
    }
  }

  Tessel::Mutex mutex_;
  Tessel::CondVar changed_;
  HINTERNET request_ TESSEL_GUARDED_BY(mutex_);
  bool over_ TESSEL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace

FeedSource::Status FeedSource::FetchHttp(const std::string& url, const Sink& sink,
                                         const std::atomic<bool>& cancel, bool small) {
  auto fail = [&](DWORD code) {
    if (cancel) return Status::Failed(std::errc::operation_canceled, "cancelled");
    const std::error_code error = Tessel::Sys::Win32Error(code);
    return Status::Failed(error, url + ": " + error.message());
  };
  WinHttp::Url target;
  if (!WinHttp::Parse(url, target)) {
    return Status::Failed(std::errc::invalid_argument, "not an http:// or https:// URL: " + url);
  }
  HINTERNET session = WinHttp::Session();
  if (!session) return fail(GetLastError());
  WinHttp::Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection) return fail(GetLastError());
  HINTERNET request = WinHttpOpenRequest(connection.Get(), L"GET", target.pathAndQuery.c_str(),
                                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(GetLastError());
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof(redirects));
  // Never from https:// down to http://.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

  CancelWatch watch(request, cancel);
  const auto start = std::chrono::steady_clock::now();
  // Each wait is bounded: the whole of a small file, one read of a package.
  auto limit = [&] {
    return WinHttp::LimitTo(
        request,
        small ? start + kSmallFileTimeout : std::chrono::steady_clock::now() + kStallTimeout,
        kConnectTimeoutMs);
  };
  Status result;
  DWORD status = 0;
  DWORD length = sizeof(status);
  if (!limit()) {
    result = fail(ERROR_WINHTTP_TIMEOUT);
  } else if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                 0, 0, 0) ||
             !WinHttpReceiveResponse(request, nullptr) ||
             !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                                  WINHTTP_NO_HEADER_INDEX)) {
    result = fail(GetLastError());
  } else if (status == 404 || status == 410) {
    result = Status::Failed(std::errc::no_such_file_or_directory, url + " is missing");
  } else if (status < 200 || status >= 300) {
    // Error pages are not handed to the sink.
    result =
        Status::Failed(std::errc::protocol_error, url + " answered HTTP " + std::to_string(status));
  } else {
    char buffer[1 << 16];
    for (;;) {
      if (cancel) {
        result = Status::Failed(std::errc::operation_canceled, "cancelled");
        break;
      }
      DWORD read = 0;
      if (!limit()) {
        result = fail(ERROR_WINHTTP_TIMEOUT);
        break;
      }
      if (!WinHttpReadData(request, buffer, sizeof(buffer), &read)) {
        result = fail(GetLastError());
        break;
      }
      if (read == 0) break;
      if (!sink(buffer, read)) {
        result = Status::Failed(std::errc::operation_canceled, url + ": its reader stopped");
        break;
      }
    }
  }
  if (HINTERNET own = watch.Release()) WinHttpCloseHandle(own);
  return result;
}

}  // namespace OrbiUpdate3
