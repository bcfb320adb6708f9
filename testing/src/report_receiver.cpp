#include "tessel/testing/report_receiver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tessel/platform/telemetry_wire.h"

namespace Tessel::Testing {

namespace Wire = TelemetryWire;

class ReportReceiver::Impl {
 public:
  Impl() {
    server_.Post(Wire::kReportPath,
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The library cannot wait for readiness, and a stop before it runs is lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Impl() {
    Hold(false);
    server_.stop();
    thread_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = hold;
    changed_.notify_all();
  }
  std::vector<ReceivedReport> WaitFor(size_t count, bool attempts) {
    std::unique_lock<std::mutex> lock(mutex_);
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
  static std::optional<std::string> Header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedReport r;
    for (const auto& [name, value] : req.headers) r.headers[name] = value;
    r.body = req.body;
    Wire::ReportPost post{Header(req, Wire::kAppIdHeader), Header(req, Wire::kTimeHeader),
                          Header(req, Wire::kVersionHeader), Header(req, Wire::kContentTypeHeader),
                          req.body};
    std::string problem = Wire::CheckReport(post, r.json);
    std::unique_lock<std::mutex> lock(mutex_);
    ++attempts_;
    changed_.notify_all();
    if (!problem.empty()) {
      ADD_FAILURE() << "malformed telemetry post: " << problem << "\n" << req.body;
      res.status = 400;
      return;
    }
    changed_.wait(lock, [&] { return !held_; });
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

ReportReceiver::ReportReceiver() : impl_(std::make_unique<Impl>()) {}
ReportReceiver::~ReportReceiver() = default;
std::string ReportReceiver::Origin() const { return impl_->Origin(); }
void ReportReceiver::SetStatus(int status) { impl_->SetStatus(status); }
void ReportReceiver::Hold(bool hold) { impl_->Hold(hold); }
std::vector<ReceivedReport> ReportReceiver::WaitFor(size_t count, bool attempts) {
  return impl_->WaitFor(count, attempts);
}
std::vector<ReceivedReport> ReportReceiver::Received() { return impl_->Received(); }
size_t ReportReceiver::Attempts() { return impl_->Attempts(); }

}  // namespace Tessel::Testing
