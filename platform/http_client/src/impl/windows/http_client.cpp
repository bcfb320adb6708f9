// The HTTP client over WinHTTP, in synchronous mode: asynchronous posts run
// on a few threads of the library's own, and shutting down cancels a post in
// flight by closing its request handle, which ends the blocked call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "http_common.h"
#include "win_http.h"

namespace HttpClient {
namespace {

using namespace Detail;

// Posts that run side by side; more wait their turn.
constexpr size_t kMaxThreads = 4;

// One post, run to its end on one thread; another may cancel it.
class Transfer {
 public:
  Transfer(const HttpRequestParam& request, const std::string& body, HttpDone done)
      : request_(request), body_(body), done_(std::move(done)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Posts and reads the answer; true on a 2xx answer.
  bool Run() {
    const std::string url = UrlWithQuery(request_);
    const bool ok = Perform(url);
    if (!ok) {
      Log(2, "post to " + url + " failed: " +
                 (response_.error.empty() ? "status " + std::to_string(response_.status)
                                          : response_.error));
    }
    return ok;
  }

  // Ends a Run on another thread as soon as it can.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (request_handle_) WinHttpCloseHandle(std::exchange(request_handle_, nullptr));
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

  void Complete(bool ok) { Detail::Complete(done_, ok, response_); }
  void Abandon(const std::string& why) {
    response_.status = 0;
    response_.error = why;
    Complete(false);
  }

 private:
  bool Fail(DWORD code) {
    response_.status = 0;
    response_.error = WinHttp::ErrorText(code);
    return false;
  }

  bool Perform(const std::string& url) {
    const auto connectMs =
        request_.connectTimeoutMs ? request_.connectTimeoutMs : kDefaultConnectTimeoutMs;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(request_.transferTimeoutMs ? request_.transferTimeoutMs
                                                             : kDefaultTransferTimeoutMs);
    WinHttp::Url target;
    if (!WinHttp::Parse(url, target)) {
      response_.error = "not an http:// or https:// URL: " + url;
      return false;
    }
    HINTERNET session = WinHttp::Session();
    if (!session) return Fail(GetLastError());
    WinHttp::Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection) return Fail(GetLastError());
    HINTERNET request = WinHttpOpenRequest(
        connection.Get(), L"POST", target.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return Fail(GetLastError());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) {
        WinHttpCloseHandle(request);
        return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
      }
      request_handle_ = request;
    }
    const bool ok = Exchange(request, deadline, connectMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (request_handle_) WinHttpCloseHandle(std::exchange(request_handle_, nullptr));
    return ok;
  }

  bool Exchange(HINTERNET request, std::chrono::steady_clock::time_point deadline,
                DWORD connectMs) {
    // Only a 2xx answer delivers a post: a redirect is an answer, not a way.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    std::wstring headers;
    for (const auto& [name, value] : request_.headers) {
      headers += WinHttp::Wide(name + ": " + value + "\r\n");
    }
    if (const std::string cookies = CookieHeader(request_); !cookies.empty()) {
      headers += WinHttp::Wide("Cookie: " + cookies + "\r\n");
    }
    const DWORD size = static_cast<DWORD>(body_.size());
    if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpSendRequest(request,
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1),
                            const_cast<char*>(body_.data()), size, size, 0)) {
      return Fail(GetLastError());
    }
    if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpReceiveResponse(request, nullptr)) return Fail(GetLastError());
    DWORD status = 0;
    DWORD length = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Fail(GetLastError());
    }
    // The whole answer is read, within the transfer's time; its start is kept.
    char buffer[16384];
    for (;;) {
      if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer, sizeof(buffer), &read)) return Fail(GetLastError());
      if (read == 0) break;
      KeepPrefix(response_.body, buffer, read);
    }
    response_.status = static_cast<long>(status);
    return Delivered(response_.status);
  }

  HttpRequestParam request_;
  std::string body_;
  HttpDone done_;
  HttpResponseParam response_;
  std::mutex mutex_;
  HINTERNET request_handle_ = nullptr;
  bool cancelled_ = false;
};

// The library's threads: take asynchronous posts from one queue.
class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = new Worker();  // lives past static destruction
    return *worker;
  }

  bool Init() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++users_;
    stopped_.wait(lock, [&] { return !stopping_; });
    return WinHttp::Session() != nullptr;
  }

  void UnInit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (users_ == 0) return;
    if (--users_ > 0) return;
    // A completion cannot wait for itself; the idle threads stay.
    if (OnWorkerThreadLocked()) return;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs_.load());
    idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
    if (users_ == 0) StopLocked(lock);
  }

  void SetDrainLimit(uint32_t ms) { drainLimitMs_ = ms; }

  void Post(std::unique_ptr<Transfer> transfer) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A completion posting while the client shuts down cannot wait for the
    // shutdown, which waits for it.
    if (stopping_ && OnWorkerThreadLocked()) {
      lock.unlock();
      transfer->Abandon("the HTTP client could not start");
      return;
    }
    stopped_.wait(lock, [&] { return !stopping_; });
    queue_.push_back(std::move(transfer));
    if (waiting_ < queue_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Loop(); });
      workerIds_.insert(threads_.back().get_id());
    }
    wake_.notify_one();
  }

 private:
  bool OnWorkerThreadLocked() const { return workerIds_.count(std::this_thread::get_id()) > 0; }

  void StopLocked(std::unique_lock<std::mutex>& lock) {
    if (threads_.empty()) return;
    stopping_ = true;
    for (Transfer* transfer : active_) transfer->Cancel();
    wake_.notify_all();
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    std::vector<std::thread::id> ids;
    for (const auto& thread : threads) ids.push_back(thread.get_id());
    std::deque<std::unique_ptr<Transfer>> queued;
    queued.swap(queue_);
    lock.unlock();
    for (auto& thread : threads) thread.join();
    // Stopped: whatever is unfinished completes with false.
    for (auto& transfer : queued) transfer->Abandon("the HTTP client was shut down");
    lock.lock();
    for (const auto& id : ids) workerIds_.erase(id);
    stopping_ = false;
    running_ = 0;
    stopped_.notify_all();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --waiting_;
      if (stopping_) return;
      std::unique_ptr<Transfer> transfer = std::move(queue_.front());
      queue_.pop_front();
      active_.insert(transfer.get());
      ++running_;
      lock.unlock();
      const bool ok = transfer->Run();
      if (transfer->Cancelled()) {
        transfer->Abandon("the HTTP client was shut down");
      } else {
        transfer->Complete(ok);
      }
      lock.lock();
      active_.erase(transfer.get());
      --running_;
      idle_.notify_all();
      lock.unlock();
      transfer.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable stopped_;
  std::deque<std::unique_ptr<Transfer>> queue_;
  std::set<Transfer*> active_;
  std::vector<std::thread> threads_;
  std::set<std::thread::id> workerIds_;  // until joined
  size_t waiting_ = 0;
  size_t running_ = 0;
  size_t users_ = 0;
  bool stopping_ = false;
  std::atomic<uint32_t> drainLimitMs_{3000};
};

}  // namespace

bool HttpInit::InitHttp(HttpLogCallback log, HttpInitType /*type*/) {
  Detail::SetLog(log);
  return Worker::Get().Init();
}

void HttpInit::UnInitHttp() { Worker::Get().UnInit(); }

void HttpInit::SetDrainLimit(uint32_t milliseconds) { Worker::Get().SetDrainLimit(milliseconds); }

void HttpPost(const HttpRequestParam& request, const std::string& body, const HttpDone& done) {
  Worker::Get().Post(std::make_unique<Transfer>(request, body, done));
}

bool HttpPost(const HttpRequestParam& request, const std::string& body,
              HttpResponseParam& response) {
  bool ok = false;
  Transfer transfer(request, body, [&](bool result, const HttpResponseParam& answer) {
    ok = result;
    response = answer;
  });
  transfer.Complete(transfer.Run());
  return ok;
}

}  // namespace HttpClient
