// A telemetry receiver on loopback for tests: it records every report post
// and answers with a status the test chooses, optionally holding requests
// until released.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Tessel::Testing {

struct ReceivedReport {
  std::map<std::string, std::string> headers;
  std::string body;
  Json::Value json;
};

// Requests are handled on the server's threads while the test calls in from its own, so mutex_
// guards the reports, the attempt count, the status and the hold flag. Waiters sleep on changed_.
class ReportReceiver {
 public:
  ReportReceiver() {
    server_.Post("/marlin/agent/api/app/v2/report",
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.set_keep_alive_max_count(1);
    // Binding before the thread starts fixes the port the system picks, so Origin is right once
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReportReceiver() {
    // A held handler waits without a time limit, so it has to be released before stop and join, or
    // the join would never end.
    Hold(false);
    server_.stop();
    thread_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  // While held, requests wait (as a slow server would).
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = hold;
    changed_.notify_all();
  }
  // Waits until `count` posts were accepted, or attempted when `attempts`.
  std::vector<ReceivedReport> WaitFor(size_t count, bool attempts = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 30 seconds this gives up and returns what there is, so the caller has to check the
    // size. Counts run from construction, not from the call.
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return (attempts ? attempts_ : received_.size()) >= count; });
    return received_;
  }
  std::vector<ReceivedReport> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  size_t Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedReport r;
    for (const auto& [name, value] : req.headers) r.headers[name] = value;
    r.body = req.body;
    Json::CharReaderBuilder builder;
    std::istringstream in(req.body);
    // The outcome of the parse is not looked at: a body that is not JSON is still recorded as
    // text.
    Json::parseFromStream(builder, in, &r.json, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the hold, so WaitFor with attempts set can return while the request is still
    // waiting.
    ++attempts_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    // Read after the hold, so a status set while the request waits is the one it gets.
    res.status = status_;
    if (status_ == 200) received_.push_back(std::move(r));
    changed_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedReport> received_;
  size_t attempts_ = 0;
  int status_ = 200;
  bool held_ = false;
};

}  // namespace Tessel::Testing
