// The HTTP client over WinHTTP, in synchronous mode: asynchronous posts run
// on a few threads of the library's own. A blocked WinHTTP call cannot be
// ended from another thread everywhere (Wine's cannot), so shutting down
// does not wait for one past the drain limit: the post completes with false
// at once, and its thread, which WinHTTP's time-outs end within the post's
// transfer time, is joined once it has finished.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "http_common.h"
#include "tessel/sys/win32.h"
#include "win_http.h"

namespace HttpClient {
namespace {

using namespace Detail;

// Posts that run side by side; more wait their turn.
constexpr size_t kMaxThreads = 4;

// One post, run to its end on one thread; another may complete it first,
// with false, when the client shuts down.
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

  // The outcome of Run, unless the post was already given up.
  void Complete(bool ok) { Finish(ok, response_); }
  // Completes the post with false unless it has completed; either way it
  // has completed when this returns.
  void Abandon(const std::string& why) {
    HttpResponseParam response;
    response.error = why;
    if (Finish(false, response)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return state_ == State::kDone; });
  }

 private:
  enum class State { kPending, kCompleting, kDone };

  // Runs `done` once; false when another call already has.
  bool Finish(bool ok, const HttpResponseParam& response) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::kPending) return false;
      state_ = State::kCompleting;
    }
    Detail::Complete(done_, ok, response);
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kDone;
    finished_.notify_all();
    return true;
  }

  bool Fail(DWORD code) {
    response_.status = 0;
    response_.error = Tessel::Sys::Win32Error(code).message();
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
    WinHttp::Handle request(WinHttpOpenRequest(
        connection.Get(), L"POST", target.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Fail(GetLastError());
    return Exchange(request.Get(), deadline, connectMs);
  }

  bool Exchange(HINTERNET request, std::chrono::steady_clock::time_point deadline,
                DWORD connectMs) {
    // Only a 2xx answer delivers a post: a redirect is an answer, not a way.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    std::string lines;
    for (const auto& [name, value] : request_.headers) lines += name + ": " + value + "\r\n";
    if (const std::string cookies = CookieHeader(request_); !cookies.empty()) {
      lines += "Cookie: " + cookies + "\r\n";
    }
    std::wstring headers;
    if (const std::error_code error = Tessel::Sys::ToWide(lines, headers)) {
      response_.error = "the request's headers are not UTF-8: " + error.message();
      return false;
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
  HttpResponseParam response_;  // Run's thread only
  std::mutex mutex_;
  std::condition_variable finished_;
  State state_ = State::kPending;
};

// The library's threads: take asynchronous posts from one queue. A stop
// starts a new generation; a thread of an old one leaves when its post ends.
class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = new Worker();  // lives past static destruction
    return *worker;
  }

  bool Init() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++users_;
    // A completion run by the shutdown cannot wait for it.
    if (!OnStoppingThreadLocked() && !OnWorkerThreadLocked()) {
      stopped_.wait(lock, [&] { return !stopping_; });
    }
    return WinHttp::Session() != nullptr;
  }

  void UnInit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (users_ == 0) return;
    if (--users_ > 0) return;
    // A completion cannot wait for itself; the idle threads stay.
    if (OnWorkerThreadLocked() || stopping_) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs_);
    idle_.wait_until(lock, deadline, [&] { return queue_.empty() && active_.empty(); });
    if (users_ == 0) StopLocked(lock);
  }

  void SetDrainLimit(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    drainLimitMs_ = ms;
  }

  void Post(std::shared_ptr<Transfer> transfer) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A completion posting while the client shuts down cannot wait for the
    // shutdown, which waits for it.
    if (stopping_ && (OnWorkerThreadLocked() || OnStoppingThreadLocked())) {
      lock.unlock();
      transfer->Abandon("the HTTP client could not start");
      return;
    }
    stopped_.wait(lock, [&] { return !stopping_; });
    ReapLocked();
    queue_.push_back(std::move(transfer));
    if (waiting_ < queue_.size() && current_ < kMaxThreads) {
      threads_.emplace_back();
      Thread& thread = threads_.back();
      thread.generation = generation_;
      thread.thread = std::thread([this, &thread] { Loop(thread); });
      ++current_;
    }
    wake_.notify_one();
  }

 private:
  struct Thread {
    std::thread thread;
    unsigned generation = 0;
    bool busy = false;
    bool finished = false;
  };

  bool OnWorkerThreadLocked() const {
    for (const Thread& thread : threads_) {
      if (thread.thread.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }
  bool OnStoppingThreadLocked() const {
    return stopping_ && stopper_ == std::this_thread::get_id();
  }

  // Joins the threads that have left; they hold the lock no more.
  void ReapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
  }

  void StopLocked(std::unique_lock<std::mutex>& lock) {
    if (current_ == 0 && queue_.empty()) return;
    stopping_ = true;
    stopper_ = std::this_thread::get_id();
    const unsigned stopped = generation_++;
    current_ = 0;
    wake_.notify_all();
    std::deque<std::shared_ptr<Transfer>> queued;
    queued.swap(queue_);
    std::set<std::shared_ptr<Transfer>> active;
    active.swap(active_);
    lock.unlock();
    // Whatever is unfinished completes with false.
    for (auto& transfer : queued) transfer->Abandon("the HTTP client was shut down");
    for (auto& transfer : active) transfer->Abandon("the HTTP client was shut down");
    lock.lock();
    // Idle threads leave at once; busy ones when their post ends.
    idle_.wait(lock, [&] {
      for (const Thread& thread : threads_) {
        if (thread.generation == stopped && !thread.finished && !thread.busy) return false;
      }
      return true;
    });
    ReapLocked();
    stopping_ = false;
    stopped_.notify_all();
  }

  void Loop(Thread& self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return self.generation != generation_ || !queue_.empty(); });
      --waiting_;
      if (self.generation != generation_) break;
      std::shared_ptr<Transfer> transfer = std::move(queue_.front());
      queue_.pop_front();
      active_.insert(transfer);
      self.busy = true;
      lock.unlock();
      transfer->Complete(transfer->Run());
      lock.lock();
      self.busy = false;
      active_.erase(transfer);
      idle_.notify_all();
      lock.unlock();
      transfer.reset();
      lock.lock();
    }
    self.finished = true;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable stopped_;
  std::deque<std::shared_ptr<Transfer>> queue_;
  std::set<std::shared_ptr<Transfer>> active_;
  std::list<Thread> threads_;  // until joined, of every generation
  unsigned generation_ = 0;
  size_t current_ = 0;  // threads of this generation
  size_t waiting_ = 0;
  size_t users_ = 0;
  bool stopping_ = false;
  std::thread::id stopper_;
  uint32_t drainLimitMs_ = 3000;
};

}  // namespace

bool HttpInit::InitHttp(HttpLogCallback log, HttpInitType /*type*/) {
  Detail::SetLog(log);
  return Worker::Get().Init();
}

void HttpInit::UnInitHttp() { Worker::Get().UnInit(); }

void HttpInit::SetDrainLimit(uint32_t milliseconds) { Worker::Get().SetDrainLimit(milliseconds); }

void HttpPost(const HttpRequestParam& request, const std::string& body, const HttpDone& done) {
  Worker::Get().Post(std::make_shared<Transfer>(request, body, done));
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
