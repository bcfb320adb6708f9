/*
 * Runs an HTTP server on its own thread and checks each telemetry post with the wire format's own
 * rules. A post is counted as an attempt, validated, held back while the test wants that, delayed,
 * and then answered with the chosen status or an endless body; only posts answered with 200 are
 * kept as received. The test's setters and the server's handlers share their state under one mutex
 * and one condition variable. Destruction must first release waiting handlers, then stop the
 * server and join its thread.
 */
#include "tessel/testing/report_receiver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tessel/platform/telemetry_wire.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Testing {

namespace Wire = TelemetryWire;

class ReportReceiver::Impl {
 public:
  Impl() {
    server_.Post(Wire::kReportPath,
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    // Each connection serves one request and is then closed.
    server_.set_keep_alive_max_count(1);
    // The system picks the port before the thread starts, so Origin is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The library cannot wait for readiness, and a stop before it runs is lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Impl() {
    {
      MutexLock lock(mutex_);
      // Set before the hold is lifted, so that released handlers skip their delay and a stalled
      // endless body ends; Hold's NotifyAll wakes them all. Otherwise a handler could still be
      // waiting while the server tries to finish.
      stopping_ = true;
    }
    Hold(false);
    server_.stop();
    thread_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int status) {
    MutexLock lock(mutex_);
    status_ = status;
  }
  void Hold(bool hold) {
    MutexLock lock(mutex_);
    held_ = hold;
    changed_.NotifyAll();
  }
  void SetDelay(std::chrono::milliseconds delay) {
    MutexLock lock(mutex_);
    delay_ = delay;
  }
  void AnswerEndlessly(bool endless) {
    MutexLock lock(mutex_);
    endless_ = endless;
  }
  std::vector<ReceivedReport> WaitFor(size_t count, bool attempts) {
    MutexLock lock(mutex_);
    // Gives up after 30 seconds and returns what there is, so callers must check the size. Even
    // with `attempts` the result holds only accepted reports.
    changed_.WaitFor(lock, std::chrono::seconds(30), [&]() TESSEL_REQUIRES(mutex_) {
      return (attempts ? attempts_ : received_.size()) >= count;
    });
    return received_;
  }
  std::vector<ReceivedReport> Received() {
    MutexLock lock(mutex_);
    return received_;
  }
  size_t Attempts() {
    MutexLock lock(mutex_);
    return attempts_;
  }

 private:
  static std::optional<std::string> Header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const auto arrived = std::chrono::steady_clock::now();
    ReceivedReport r;
    // If a header is repeated, the last value seen wins.
    for (const auto& [name, value] : req.headers) r.headers[name] = value;
    r.body = req.body;
    // The optionals let the check tell a missing header from an empty one.
    Wire::ReportPost post{Header(req, Wire::kAppIdHeader), Header(req, Wire::kTimeHeader),
                          Header(req, Wire::kVersionHeader), Header(req, Wire::kContentTypeHeader),
                          req.body};
    const std::string problem = Wire::CheckReport(post, r.json).Message();
    MutexLock lock(mutex_);
    // Counted before the check and the hold, so that a test can wait for a post that is malformed
    // or still held.
    ++attempts_;
    changed_.NotifyAll();
    if (!problem.empty()) {
      ADD_FAILURE() << "malformed telemetry post: " << problem << "\n" << req.body;
      res.status = 400;
      return;
    }
    // Waiting releases the mutex, so other posts and the setters can go on meanwhile.
    changed_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return !held_; });
    // Counted from arrival: a slow service, not a test that sleeps.
    changed_.WaitUntil(lock, arrived + delay_, [&]() TESSEL_REQUIRES(mutex_) { return stopping_; });
    if (endless_) {
      res.status = 200;
      // The library calls this provider after Handle has returned and released the mutex, which is
      // why it can lock it again. `sent` belongs to this one answer: 1024 chunks of 64 KiB make up
      // kEndlessBytes, then it stalls until the receiver goes. Returning false breaks the body
      // off.
      res.set_chunked_content_provider(
          "application/json", [this, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            static const std::string chunk(64 * 1024, ' ');
            if (sent < kEndlessBytes) {
              sent += chunk.size();
              return sink.write(chunk.data(), chunk.size());
            }
            MutexLock stall(mutex_);
            changed_.Wait(stall, [&]() TESSEL_REQUIRES(mutex_) { return stopping_; });
            return false;
          });
      return;
    }
    // The status is read now, not on arrival, so a change made during a hold or delay still
    // applies.
    res.status = status_;
    if (status_ == 200) received_.push_back(std::move(r));
    changed_.NotifyAll();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  Mutex mutex_;
  // Shared by waits for different conditions, hence NotifyAll: each waiter checks its own
  // condition again.
  CondVar changed_;
  std::vector<ReceivedReport> received_ TESSEL_GUARDED_BY(mutex_);
  size_t attempts_ TESSEL_GUARDED_BY(mutex_) = 0;
  int status_ TESSEL_GUARDED_BY(mutex_) = 200;
  bool held_ TESSEL_GUARDED_BY(mutex_) = false;
  bool endless_ TESSEL_GUARDED_BY(mutex_) = false;
  bool stopping_ TESSEL_GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds delay_ TESSEL_GUARDED_BY(mutex_){0};
};

ReportReceiver::ReportReceiver() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ReportReceiver::~ReportReceiver() = default;
std::string ReportReceiver::Origin() const { return impl_->Origin(); }
void ReportReceiver::SetStatus(int status) { impl_->SetStatus(status); }
void ReportReceiver::Hold(bool hold) { impl_->Hold(hold); }
void ReportReceiver::SetDelay(std::chrono::milliseconds delay) { impl_->SetDelay(delay); }
void ReportReceiver::AnswerEndlessly(bool endless) { impl_->AnswerEndlessly(endless); }
std::vector<ReceivedReport> ReportReceiver::WaitFor(size_t count, bool attempts) {
  return impl_->WaitFor(count, attempts);
}
std::vector<ReceivedReport> ReportReceiver::Received() { return impl_->Received(); }
size_t ReportReceiver::Attempts() { return impl_->Attempts(); }

}  // namespace Tessel::Testing
