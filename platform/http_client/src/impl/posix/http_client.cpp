// The HTTP client over libcurl: one thread drives every asynchronous post
// through a multi handle.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http_common.h"

namespace HttpClient {
namespace {

using namespace Detail;

void GlobalInit() {
  // Both Init and the posts come through here, so libcurl is set up once whichever comes first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  KeepPrefix(*static_cast<std::string*>(out), data, size * count);
  // libcurl takes any smaller count for a write error and ends the transfer, so bytes that
  // KeepPrefix dropped are reported as consumed too.
  return size * count;
}

// One post: the easy handle and everything it points into.
class Transfer {
 public:
  // When no easy handle can be had the object is still built, with easy() null; callers check that
  // and call Abandon, so `done` still runs.
  Transfer(const HttpRequestParam& request, const std::string& body, HttpDone done)
      : body_(body), done_(std::move(done)), easy_(curl_easy_init()) {
    if (!easy_) return;
    const std::string url = UrlWithQuery(request);
    for (const auto& [name, value] : request.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // libcurl adds "Expect: 100-continue" to larger posts, which costs a
    // round trip for nothing here.
    headers_ = curl_slist_append(headers_, "Expect:");
    const std::string cookies = CookieHeader(request);
    // libcurl copies the URL and cookie strings, so these locals may end with the constructor. The
    // body, the header list and the error buffer are only pointed to and have to live as long as
    // the handle.
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    // The explicit size lets a body contain null bytes; without it libcurl would measure with
    // strlen.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (!cookies.empty()) curl_easy_setopt(easy_, CURLOPT_COOKIE, cookies.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeoutMs ? request.connectTimeoutMs
                                                                : kDefaultConnectTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.transferTimeoutMs ? request.transferTimeoutMs
                                                                 : kDefaultTransferTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_.body);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  }

  ~Transfer() {
    // The handle goes before the header list it points into; body_ and error_ are members and
    // outlive both.
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  // The handle holds addresses inside this object, so it can't be copied or moved; the queue
  // passes unique_ptrs around instead.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }

  // Reads the outcome of a finished transfer.
  bool Finish(CURLcode code) {
    // The status is read only on success, so a transfer that times out after its headers reports
    // status 0 and an error text.
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
    } else {
      // error_ holds the more detailed text but may be empty, in which case the general text for
      // the code is used.
      response_.error = error_[0] ? error_ : curl_easy_strerror(code);
    }
    bool ok = code == CURLE_OK && Delivered(response_.status);
    if (!ok) {
      Log(2, "post to " + Url() + " failed: " +
                 (response_.error.empty() ? "status " + std::to_string(response_.status)
                                          : response_.error));
    }
    return ok;
  }

  void Complete(bool ok) { Detail::Complete(done_, ok, response_); }

  void Abandon(const std::string& why) {
    // A body prefix that had already arrived stays in the response; the status is still 0, since
    // only Finish sets it.
    response_.error = why;
    Complete(false);
  }

 private:
  std::string Url() const {
    char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
  }

  std::string body_;
  HttpDone done_;
  HttpResponseParam response_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// The library's thread: runs every asynchronous post through one multi handle.
class Worker {
 public:
  static Worker& Get() {
    static Worker* worker = new Worker();  // lives past static destruction
    return *worker;
  }

  bool Init() {
    GlobalInit();
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before StartLocked, which may release the lock while it waits. A failed start counts
    // as well and needs its UnInit.
    ++users_;
    StartLocked(lock);
    return multi_ != nullptr;
  }

  void UnInit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (users_ == 0) return;
    if (--users_ > 0) return;
    // A completion cannot wait for itself; the idle thread stays.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // One fixed deadline, so repeated wakeups during the drain don't extend it.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(drainLimitMs_.load());
    // The wait releases the lock, which Loop needs to take posts and count them down. Both
    // conditions matter: a post is first in queue_, then counted in running_.
    idle_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
    // Checked again because another thread may have called Init during the wait; the client then
    // keeps running.
    if (users_ == 0) StopLocked(lock);
  }

  void SetDrainLimit(uint32_t ms) { drainLimitMs_ = ms; }

  // Starts the thread if need be without touching users_, so a post needs no Init before it.
  void Post(std::unique_ptr<Transfer> transfer) {
    GlobalInit();
    std::unique_lock<std::mutex> lock(mutex_);
    // A completion posting while the client shuts down cannot wait for the
    // shutdown, which waits for it.
    bool refuse = stopping_ && std::this_thread::get_id() == stoppingThread_;
    if (!refuse) StartLocked(lock);
    if (refuse || !multi_ || !transfer->easy()) {
      // Abandon runs the completion on this thread, and one that posts again would deadlock on
      // mutex_ if it were still held.
      lock.unlock();
      transfer->Abandon("the HTTP client could not start");
      return;
    }
    queue_.push_back(std::move(transfer));
    // Loop may be asleep in curl_multi_poll; without this the post could wait up to a second to
    // start.
    curl_multi_wakeup(multi_);
  }

 private:
  void StartLocked(std::unique_lock<std::mutex>& lock) {
    // The old loop still uses multi_ until it has been joined, so a new handle must not replace it
    // earlier.
    stopped_.wait(lock, [&] { return !stopping_; });
    // A joinable thread_ is what marks the client as running.
    if (thread_.joinable()) return;
    multi_ = curl_multi_init();
    if (!multi_) return;
    thread_ = std::thread([this] { Loop(); });
  }

  void StopLocked(std::unique_lock<std::mutex>& lock) {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // Saved before the move below, which leaves thread_ without an id; Post compares against it to
    // recognise completions run by the ending loop.
    stoppingThread_ = thread_.get_id();
    curl_multi_wakeup(multi_);
    std::thread thread = std::move(thread_);
    // Loop takes mutex_ several times on its way out, so joining with the lock held would never
    // end.
    lock.unlock();
    thread.join();
    lock.lock();
    stopping_ = false;
    stopped_.notify_all();
  }

  void Loop() {
    // Owned by this thread alone and used without the lock; other threads see only its count,
    // running_.
    std::vector<std::unique_ptr<Transfer>> active;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the queue is emptied, so posts still queued at a stop are abandoned below,
        // not started.
        if (stopping_) break;
        while (!queue_.empty()) {
          std::unique_ptr<Transfer> transfer = std::move(queue_.front());
          queue_.pop_front();
          curl_multi_add_handle(multi_, transfer->easy());
          active.push_back(std::move(transfer));
          ++running_;
        }
      }
      int stillRunning = 0;
      // Network work happens without the lock, so posting threads don't wait for it.
      curl_multi_perform(multi_, &stillRunning);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Handle and result are copied first: the message is no longer valid after
        // curl_multi_remove_handle.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& t) { return t->easy() == easy; });
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> done = std::move(*it);
        active.erase(it);
        // No lock is held here, so a completion may call HttpPost, which only queues.
        done->Complete(done->Finish(code));
        // Destroyed before running_ drops: once the drain sees zero, whatever the completion
        // captured has been released too.
        done.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        idle_.notify_all();
      }
      // Sleeps until a socket is ready, a libcurl timeout is due, a wakeup comes or a second
      // passes. A wakeup sent just before this call isn't lost; it makes the poll return at once.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Stopped: whatever is unfinished completes with false.
    std::deque<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken out under the lock, then abandoned without it, since completions may call back into
      // Post.
      queued.swap(queue_);
      running_ = 0;
    }
    for (auto& transfer : active) {
      // Detached first, because the easy handles are freed only when Loop returns, after
      // curl_multi_cleanup.
      curl_multi_remove_handle(multi_, transfer->easy());
      transfer->Abandon("the HTTP client was shut down");
    }
    for (auto& transfer : queued) transfer->Abandon("the HTTP client was shut down");
    curl_multi_cleanup(multi_);
    std::lock_guard<std::mutex> lock(mutex_);
    multi_ = nullptr;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable stopped_;
  std::deque<std::unique_ptr<Transfer>> queue_;
  size_t running_ = 0;
  size_t users_ = 0;
  bool stopping_ = false;
  std::thread::id stoppingThread_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Atomic because SetDrainLimit writes it without taking mutex_.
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
  GlobalInit();
  bool ok = false;
  Transfer transfer(request, body, [&](bool result, const HttpResponseParam& answer) {
    ok = result;
    // Copied, since the answer belongs to `transfer` and ends with this function.
    response = answer;
  });
  if (!transfer.easy()) {
    // Also fills `response` with the reason, through the lambda above.
    transfer.Abandon("the HTTP client could not start");
    return false;
  }
  // Blocks the caller's thread and bypasses Worker, so synchronous posts are not part of the
  // drain.
  transfer.Complete(transfer.Finish(curl_easy_perform(transfer.easy())));
  return ok;
}

}  // namespace HttpClient
