#include "tessel/platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tessel/testing/net.h"
#include "tessel/testing/threads.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLargeBody = 16u << 20;

// A loopback server whose /slow handler blocks until the test releases it.
class Receiver {
 public:
  Receiver() {
    server_.Post("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      bodies_.push_back(req.body);
      lastAppId_ = req.get_header_value("X-Test");
      lastQuery_ = req.get_param_value("q");
      res.set_content("thanks", "text/plain");
    });
    server_.Post("/fail",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Post(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status / 100 == 3) res.set_header("Location", "/ok");
    });
    // Far more than anyone should keep of an answer nobody reads.
    server_.Post("/large", [](const httplib::Request&, httplib::Response& res) {
      std::string body(kLargeBody, 'x');
      body.replace(0, 5, "start");
      res.set_content(body, "text/plain");
    });
    server_.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++slowArrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      res.status = 200;
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Receiver() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitForSlowRequest() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return slowArrived_ > 0; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::string LastHeader() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAppId_;
  }
  std::string LastQuery() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastQuery_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  std::string lastAppId_;
  std::string lastQuery_;
  int slowArrived_ = 0;
  bool released_ = false;
};

struct Completion {
  std::promise<std::pair<bool, long>> promise;
  HttpClient::HttpDone Done() {
    return [this](bool ok, const HttpClient::HttpResponseParam& r) {
      promise.set_value({ok, r.status});
    };
  }
  std::pair<bool, long> Get() {
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
};

// Counts the client once, sets the drain limit and posts to /slow; returns
// once the receiver holds the post.
void PostSlowly(Receiver& receiver, uint32_t drainLimitMs, const HttpClient::HttpDone& done) {
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpInit::SetDrainLimit(drainLimitMs);
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/slow");
  HttpClient::HttpPost(request, "slow", done);
  ASSERT_TRUE(receiver.WaitForSlowRequest());
}

// After a shutdown: the default drain limit again, and a post starts the
// client again.
void ExpectAPostStartsItAgain(Receiver& receiver) {
  HttpClient::HttpInit::SetDrainLimit(3000);
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/ok");
  Completion again;
  HttpClient::HttpPost(request, "again", again.Done());
  EXPECT_EQ(again.Get(), std::make_pair(true, 200L));
}

TEST(HttpClient, AsyncPostsCompleteOnTheLibraryThread) {
  Receiver receiver;
  ASSERT_TRUE(HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault));
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/ok");
  request.headers["X-Test"] = "abc";
  request.query["q"] = "a b&c";
  std::promise<std::thread::id> where;
  Completion ok;
  HttpClient::HttpPost(request, "{\"x\":1}",
                       [&](bool result, const HttpClient::HttpResponseParam& r) {
                         where.set_value(std::this_thread::get_id());
                         ok.promise.set_value({result, r.status});
                       });
  EXPECT_EQ(ok.Get(), std::make_pair(true, 200L));
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(receiver.Bodies(), std::vector<std::string>{"{\"x\":1}"});
  EXPECT_EQ(receiver.LastHeader(), "abc");
  EXPECT_EQ(receiver.LastQuery(), "a b&c");

  Completion failed;
  request.url = receiver.Url("/fail");
  HttpClient::HttpPost(request, "x", failed.Done());
  EXPECT_EQ(failed.Get(), std::make_pair(false, 500L));
  HttpClient::HttpInit::UnInitHttp();
}

TEST(HttpClient, RefusedConnectionFails) {
  const uint16_t port = Tessel::Testing::Net::UnusedPort();
  ASSERT_NE(port, 0);
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpRequestParam request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Completion c;
  HttpClient::HttpPost(request, "x", c.Done());
  EXPECT_EQ(c.Get(), std::make_pair(false, 0L));
  HttpClient::HttpResponseParam response;
  EXPECT_FALSE(HttpClient::HttpPost(request, "x", response));
  EXPECT_FALSE(response.error.empty());
  HttpClient::HttpInit::UnInitHttp();
}

TEST(HttpClient, SynchronousPost) {
  Receiver receiver;
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/ok");
  HttpClient::HttpResponseParam response;
  EXPECT_TRUE(HttpClient::HttpPost(request, "sync", response));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "thanks");
  request.url = receiver.Url("/fail");
  EXPECT_FALSE(HttpClient::HttpPost(request, "sync", response));
  EXPECT_EQ(response.status, 500);
}

// The last UnInitHttp lets a post in flight finish.
TEST(HttpClient, UnInitWaitsForPostsInFlight) {
  Receiver receiver;
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpInit::SetDrainLimit(60000);
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/slow");
  std::atomic<int> outcome{-1};
  HttpClient::HttpPost(request, "late report", [&](bool ok, const HttpClient::HttpResponseParam&) {
    outcome = ok ? 1 : 0;
  });
  ASSERT_TRUE(receiver.WaitForSlowRequest());
  HttpClient::HttpInit::UnInitHttp();  // not the last: returns at once
  EXPECT_EQ(outcome.load(), -1);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);  // let UnInitHttp start waiting
    receiver.Release();
  });
  HttpClient::HttpInit::UnInitHttp();
  EXPECT_EQ(outcome.load(), 1);
  release.join();
  HttpClient::HttpInit::UnInitHttp();  // unmatched: nothing happens
}

// A server that never answers cannot hold the process past the drain limit,
// and the drain gives a slow one all of it.
TEST(HttpClient, UnInitGivesUpAfterTheDrainLimit) {
  Receiver receiver;
  std::atomic<int> outcome{-1};
  PostSlowly(receiver, 300, [&](bool ok, const HttpClient::HttpResponseParam&) { outcome = ok; });
  const auto start = std::chrono::steady_clock::now();
  HttpClient::HttpInit::UnInitHttp();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // well before the post's own 20 s transfer time
  EXPECT_EQ(outcome.load(), 0);
  ExpectAPostStartsItAgain(receiver);
}

// A completion may post and count the client up and down; none of it waits
// there. The last UnInitHttp, made inside, cannot wait for the drain (which
// would wait for this very completion): the post made before it still goes
// out.
TEST(HttpClient, ACompletionMayPostAndCountWithoutWaiting) {
  Receiver receiver;
  ASSERT_TRUE(HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault));
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/ok");
  Completion inner;
  std::promise<void> returned;
  HttpClient::HttpPost(request, "outer", [&](bool ok, const HttpClient::HttpResponseParam&) {
    EXPECT_TRUE(ok);
    EXPECT_TRUE(HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault));
    HttpClient::HttpPost(request, "inner", inner.Done());
    HttpClient::HttpInit::UnInitHttp();
    HttpClient::HttpInit::UnInitHttp();  // the last
    returned.set_value();
  });
  ASSERT_EQ(returned.get_future().wait_for(Tessel::Testing::kBound), std::future_status::ready);
  EXPECT_EQ(inner.Get(), std::make_pair(true, 200L));
  EXPECT_EQ(receiver.Bodies(), (std::vector<std::string>{"outer", "inner"}));
}

// A post the shutdown gives up completes on the thread that shuts the client
// down; if its completion calls the client, nothing waits either: InitHttp
// and UnInitHttp count, and a post fails at once, there, without going out.
TEST(HttpClient, ACompletionDuringTheShutdownIsAnsweredAtOnce) {
  Receiver receiver;
  HttpClient::HttpRequestParam quick;
  quick.url = receiver.Url("/ok");
  std::thread::id completedOn;
  bool givenUp = false;
  std::optional<bool> refused;
  bool refusedAtOnce = false;
  PostSlowly(receiver, 100, [&](bool ok, const HttpClient::HttpResponseParam&) {
    completedOn = std::this_thread::get_id();
    givenUp = !ok;
    EXPECT_TRUE(HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault));
    HttpClient::HttpPost(quick, "during", [&](bool result, const HttpClient::HttpResponseParam&) {
      refused = !result;
    });
    refusedAtOnce = refused.has_value();
    HttpClient::HttpInit::UnInitHttp();
  });
  HttpClient::HttpInit::UnInitHttp();
  EXPECT_EQ(completedOn, std::this_thread::get_id());
  EXPECT_TRUE(givenUp);
  EXPECT_TRUE(refusedAtOnce);
  EXPECT_EQ(refused, std::optional<bool>(true));
  EXPECT_TRUE(receiver.Bodies().empty());
  ExpectAPostStartsItAgain(receiver);
}

// A server that takes a post and never answers fails it within its
// transfer time, on the library's thread and on the caller's.
TEST(HttpClient, TheTransferTimeEndsAPostThatIsNeverAnswered) {
  Receiver receiver;
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/slow");
  request.transferTimeoutMs = 500;
  std::promise<HttpClient::HttpResponseParam> async;
  HttpClient::HttpPost(request, "x", [&](bool ok, const HttpClient::HttpResponseParam& r) {
    EXPECT_FALSE(ok);
    async.set_value(r);
  });
  auto future = async.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  const HttpClient::HttpResponseParam answer = future.get();
  EXPECT_EQ(answer.status, 0);
  EXPECT_FALSE(answer.error.empty());
  std::future<bool> sync = std::async(std::launch::async, [&] {
    HttpClient::HttpResponseParam response;
    return HttpClient::HttpPost(request, "x", response) || response.status != 0;
  });
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(sync.get());
  HttpClient::HttpInit::UnInitHttp();
}

// Only a 2xx answer is a delivered post; a redirect is not followed.
TEST(HttpClient, OnlyTwoHundredsSucceed) {
  Receiver receiver;
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  const std::pair<long, bool> cases[] = {{200, true},  {204, true},  {299, true},
                                         {300, false}, {301, false}, {302, false},
                                         {304, false}, {307, false}, {404, false}};
  for (const auto& [status, delivered] : cases) {
    SCOPED_TRACE(status);
    HttpClient::HttpRequestParam request;
    request.url = receiver.Url("/status/" + std::to_string(status));
    Completion async;
    HttpClient::HttpPost(request, "x", async.Done());
    EXPECT_EQ(async.Get(), std::make_pair(delivered, status));
    HttpClient::HttpResponseParam response;
    EXPECT_EQ(HttpClient::HttpPost(request, "x", response), delivered);
    EXPECT_EQ(response.status, status);
  }
  HttpClient::HttpInit::UnInitHttp();
}

// A huge answer is read to its end, but only its start is kept.
TEST(HttpClient, AnswersKeepABoundedPrefix) {
  Receiver receiver;
  HttpClient::HttpInit::InitHttp(nullptr, HttpClient::kHttpInitDefault);
  HttpClient::HttpRequestParam request;
  request.url = receiver.Url("/large");
  std::promise<HttpClient::HttpResponseParam> async;
  HttpClient::HttpPost(request, "x", [&](bool ok, const HttpClient::HttpResponseParam& r) {
    EXPECT_TRUE(ok);
    async.set_value(r);
  });
  HttpClient::HttpResponseParam sync;
  EXPECT_TRUE(HttpClient::HttpPost(request, "x", sync));
  auto future = async.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  for (const HttpClient::HttpResponseParam& response : {future.get(), sync}) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), HttpClient::kMaxResponseBody);
    EXPECT_EQ(response.body.substr(0, 6), "startx");
  }
  HttpClient::HttpInit::UnInitHttp();
}

}  // namespace
