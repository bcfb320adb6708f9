// The HTTP client's transport over libcurl: one lane drives every
// asynchronous post through a multi handle; a synchronous post is an easy
// handle on the caller's thread. Only what differs from the WinHTTP half
// lives here.
#include "transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "http_common.h"

namespace HttpClient::Detail {
namespace {

// The function-local static makes curl_global_init run once, even when several threads call at the
// same time. The result is kept, so a failed start is not tried again.
bool GlobalInit() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Reports the full size whatever KeepPrefix retains: a smaller return would make libcurl abort the
// transfer with a write error.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  KeepPrefix(*static_cast<std::string*>(out), data, size * count);
  return size * count;
}

// One post's easy handle and everything it points into; `body` must outlive
// it (libcurl does not copy it).
class Transfer {
 public:
  // When no handle can be made, easy() stays null and nothing is set, so callers check it first.
  // libcurl copies the URL, cookie and header strings, so those may be temporaries.
  Transfer(const HttpRequestParam& request, const std::string& body, std::shared_ptr<Post> post)
      : post_(std::move(post)), easy_(curl_easy_init()) {
    if (!easy_) return;
    const std::string url = UrlWithQuery(request);
    for (const auto& [name, value] : request.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // libcurl adds "Expect: 100-continue" to larger posts, which costs a
    // round trip for nothing here.
    headers_ = curl_slist_append(headers_, "Expect:");
    const std::string cookies = CookieHeader(request);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for time-outs, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    // With the size given, libcurl does not look for a terminating zero, so a body may contain
    // zero bytes.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (!cookies.empty()) curl_easy_setopt(easy_, CURLOPT_COOKIE, cookies.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeoutMs ? request.connectTimeoutMs
                                                                : kDefaultConnectTimeoutMs));
    // Zero selects the default here; handed to libcurl as it is, it would mean no time limit at
    // all.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.transferTimeoutMs ? request.transferTimeoutMs
                                                                 : kDefaultTransferTimeoutMs));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendBody);
    // libcurl now holds pointers into this object, which therefore must not move while the handle
    // lives.
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &response_.body);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  }

  // The handle goes first, since it still refers to the header list. Both calls accept null.
  ~Transfer() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  const std::shared_ptr<Post>& post() const { return post_; }

  // The outcome of a finished transfer.
  HttpResponseParam Outcome(CURLcode code) {
    // CURLE_OK means only that an answer arrived: a 404 also comes through here, with status 404
    // and no error text.
    if (code == CURLE_OK) {
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_.status);
    } else {
      response_.error = error_[0] ? error_ : curl_easy_strerror(code);
    }
    return response_;
  }

 private:
  std::shared_ptr<Post> post_;  // null for a synchronous post
  HttpResponseParam response_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

HttpResponseParam Failed(const char* why) {
  HttpResponseParam response;
  response.error = why;
  return response;
}

}  // namespace

bool TransportReady() { return GlobalInit(); }

size_t MaxLanes() { return 1; }

void Serve(Lane& lane) {
  CURLM* multi = GlobalInit() ? curl_multi_init() : nullptr;
  // Without a multi handle each post is still taken and finished with an error, so none is left
  // waiting.
  if (!multi) {
    while (std::shared_ptr<Post> post = lane.Take()) lane.Finish(post, Failed(kCannotStart));
    return;
  }
  // curl_multi_wakeup may be called from another thread; it ends the poll below early.
  lane.SetWaker([multi] { curl_multi_wakeup(multi); });
  std::vector<std::unique_ptr<Transfer>> active;
  while (!lane.Leaving()) {
    // TryTake rather than Take: blocking here would stall the transfers already running.
    while (std::shared_ptr<Post> post = lane.TryTake()) {
      auto transfer = std::make_unique<Transfer>(post->Request(), post->Body(), post);
      if (!transfer->easy()) {
        lane.Finish(post, Failed(kCannotStart));
        continue;
      }
      curl_multi_add_handle(multi, transfer->easy());
      active.push_back(std::move(transfer));
    }
    int stillRunning = 0;
    curl_multi_perform(multi, &stillRunning);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Both values are copied out first, because removing the handle invalidates msg.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = std::find_if(active.begin(), active.end(),
                             [&](const auto& t) { return t->easy() == easy; });
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> done = std::move(*it);
      active.erase(it);
      lane.Finish(done->post(), done->Outcome(code));
    }
    // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup sent
    // before the poll starts makes it return at once, so it is not lost.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // The shutdown has given up what is still under way.
  lane.SetWaker(nullptr);
  // Handles leave the multi before they are destroyed, and the multi goes last.
  for (auto& transfer : active) curl_multi_remove_handle(multi, transfer->easy());
  active.clear();
  curl_multi_cleanup(multi);
}

HttpResponseParam Send(const HttpRequestParam& request, const std::string& body) {
  if (!GlobalInit()) return Failed(kCannotStart);
  Transfer transfer(request, body, nullptr);
  if (!transfer.easy()) return Failed(kCannotStart);
  return transfer.Outcome(curl_easy_perform(transfer.easy()));
}

}  // namespace HttpClient::Detail
