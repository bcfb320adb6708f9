// The Windows half of the feed's HTTP(S) transfers, over WinHTTP in its
// asynchronous mode, with the proxy and certificate store of the user's
// machine: each step is started, then waited for with a bound while the
// cancel flag is watched, and a cancel closes the request, which Windows
// documents as the way to end an asynchronous request (a synchronous one may
// not be closed while another thread uses it). Only what differs from the
// libcurl half lives here.
#include <algorithm>
#include <chrono>
#include <memory>

#include "feed_source.h"
#include "tessel/sys/mutex.h"
#include "tessel/sys/win32.h"
#include "win_http.h"

namespace OrbiUpdate3 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kConnectTimeoutMs = 10000;
// Small files must arrive whole within this; packages only have to keep
// moving (no read may wait longer than a minute).
constexpr auto kSmallFileTimeout = std::chrono::seconds(30);
constexpr auto kStallTimeout = std::chrono::seconds(60);
constexpr DWORD kMaxRedirects = 5;
constexpr auto kCancelCheck = std::chrono::milliseconds(100);
constexpr DWORD kReadSize = 1 << 16;

// What the request's callbacks share with the thread that waits for them.
// Held by that thread and by the request (through its context value) until
// WinHTTP says the handle is closing, since callbacks may come after the
// waiter has given up; the read buffer lives here for the same reason.
struct Progress {
  Tessel::Mutex mutex;
  Tessel::CondVar changed;
  bool pending TESSEL_GUARDED_BY(mutex) = false;
  DWORD error TESSEL_GUARDED_BY(mutex) = 0;
  DWORD bytes TESSEL_GUARDED_BY(mutex) = 0;
  char buffer[kReadSize];

  void Begin() {
    Tessel::MutexLock lock(mutex);
    pending = true;
    error = 0;
    bytes = 0;
  }
  void End(DWORD failure, DWORD count) {
    Tessel::MutexLock lock(mutex);
    pending = false;
    error = failure;
    bytes = count;
    changed.NotifyAll();
  }
};

using ProgressRef = std::shared_ptr<Progress>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* held = reinterpret_cast<ProgressRef*>(context);
  if (!held) return;
  Progress& progress = **held;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: progress.End(0, 0); break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: progress.End(0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      progress.End(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete held;  // the last callback of the handle
      break;
    default: break;
  }
}

// One asynchronous request, closed when it goes. Nothing waits for the
// close to finish: the callbacks still to come reach only what the request
// itself holds.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET request, const std::atomic<bool>& cancel)
      : request_(request), progress_(std::make_shared<Progress>()), cancel_(cancel) {
    auto* held = new ProgressRef(progress_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(held);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
        WinHttpSetStatusCallback(
            request_, OnStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      delete held;  // no callback will ever see it
      ready_ = false;
    }
  }
  ~AsyncRequest() { WinHttpCloseHandle(request_); }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET Get() const { return request_; }
  bool Ready() const { return ready_; }

  // Each step: 0, or the reason it failed, was cancelled
  // (ERROR_WINHTTP_OPERATION_CANCELLED) or passed `deadline`
  // (ERROR_WINHTTP_TIMEOUT).
  DWORD Send(Clock::time_point deadline) {
    return Step(deadline, [&] {
      return WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, 0, 0);
    });
  }
  DWORD Receive(Clock::time_point deadline) {
    return Step(deadline, [&] { return WinHttpReceiveResponse(request_, nullptr); });
  }
  // Into Data(), Read() bytes of it; 0 bytes at the end.
  DWORD Read(Clock::time_point deadline) {
    return Step(deadline,
                [&] { return WinHttpReadData(request_, progress_->buffer, kReadSize, nullptr); });
  }
  const char* Data() const { return progress_->buffer; }
  DWORD Count() {
    Tessel::MutexLock lock(progress_->mutex);
    return progress_->bytes;
  }

 private:
  template <class Start>
  DWORD Step(Clock::time_point deadline, const Start& start) {
    Progress& progress = *progress_;
    progress.Begin();
    if (!start()) {
      const DWORD error = GetLastError();
      progress.End(error, 0);
      return error;
    }
    Tessel::MutexLock lock(progress.mutex);
    while (progress.pending) {
      if (cancel_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      const auto now = Clock::now();
      if (now >= deadline) return ERROR_WINHTTP_TIMEOUT;
      progress.changed.WaitUntil(lock, std::min(deadline, now + kCancelCheck));
    }
    return progress.error;
  }

  HINTERNET request_;
  ProgressRef progress_;
  const std::atomic<bool>& cancel_;
  bool ready_ = true;
};

}  // namespace

FeedSource::Status FeedSource::FetchHttp(const std::string& url, const Sink& sink,
                                         const std::atomic<bool>& cancel, bool small) {
  auto fail = [&](DWORD code) {
    if (cancel || code == ERROR_WINHTTP_OPERATION_CANCELLED) {
      return Status::Failed(std::errc::operation_canceled, "cancelled");
    }
    const std::error_code error = Tessel::Sys::Win32Error(code);
    return Status::Failed(error, url + ": " + error.message());
  };
  WinHttp::Url target;
  if (!WinHttp::Parse(url, target)) {
    return Status::Failed(std::errc::invalid_argument, "not an http:// or https:// URL: " + url);
  }
  HINTERNET session = WinHttp::AsyncSession();
  if (!session) return fail(GetLastError());
  WinHttp::Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection) return fail(GetLastError());
  HINTERNET opened = WinHttpOpenRequest(connection.Get(), L"GET", target.pathAndQuery.c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!opened) return fail(GetLastError());
  AsyncRequest request(opened, cancel);
  if (!request.Ready()) return fail(GetLastError());
  DWORD redirects = kMaxRedirects;
  WinHttpSetOption(request.Get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof(redirects));
  // Never from https:// down to http://.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.Get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

  const auto start = Clock::now();
  // Each wait is bounded: the whole of a small file, one step of a package.
  auto deadline = [&] { return small ? start + kSmallFileTimeout : Clock::now() + kStallTimeout; };
  // WinHTTP's own time-outs as well, so that it gives up as soon as we would.
  auto limit = [&](Clock::time_point until) {
    return WinHttp::LimitTo(request.Get(), until, kConnectTimeoutMs);
  };
  DWORD status = 0;
  DWORD length = sizeof(status);
  Clock::time_point until = deadline();
  if (!limit(until)) return fail(ERROR_WINHTTP_TIMEOUT);
  if (DWORD error = request.Send(until)) return fail(error);
  if (DWORD error = request.Receive(until)) return fail(error);
  if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                           WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError());
  }
  if (status == 404 || status == 410) {
    return Status::Failed(std::errc::no_such_file_or_directory, url + " is missing");
  }
  if (status < 200 || status >= 300) {
    // Error pages are not handed to the sink.
    return Status::Failed(std::errc::protocol_error,
                          url + " answered HTTP " + std::to_string(status));
  }
  for (;;) {
    if (cancel) return Status::Failed(std::errc::operation_canceled, "cancelled");
    until = deadline();
    if (!limit(until)) return fail(ERROR_WINHTTP_TIMEOUT);
    if (DWORD error = request.Read(until)) return fail(error);
    const DWORD read = request.Count();
    if (read == 0) return {};
    if (!sink(request.Data(), read)) {
      return Status::Failed(std::errc::operation_canceled, url + ": its reader stopped");
    }
  }
}

}  // namespace OrbiUpdate3
