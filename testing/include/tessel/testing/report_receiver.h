// A telemetry receiver on loopback for tests: it records every report post
// and answers with a status the test chooses, optionally holding requests
// until released, answering late, or answering with a body that never ends.
//
// Threading: every member function from any thread; posts are answered on
// the receiver's own threads.
// A malformed post fails the running test and is answered with 400.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessel::Testing {

struct ReceivedReport {
  std::map<std::string, std::string> headers;
  std::string body;
  Json::Value json;
};

class ReportReceiver {
 public:
  ReportReceiver();
  ~ReportReceiver();  // stops the server

  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  void SetStatus(int status);
  // While held, requests wait (as a slow server would).
  void Hold(bool hold);
  // Each answer leaves this long after its request arrived.
  void SetDelay(std::chrono::milliseconds delay);
  // Answers 200 with a body that streams kEndlessBytes and then stalls,
  // never ending, until the receiver goes; such posts are only attempts.
  static constexpr size_t kEndlessBytes = 64u << 20;
  void AnswerEndlessly(bool endless);
  // Waits until `count` posts were accepted, or attempted when `attempts`.
  std::vector<ReceivedReport> WaitFor(size_t count, bool attempts = false);
  std::vector<ReceivedReport> Received();
  size_t Attempts();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tessel::Testing
