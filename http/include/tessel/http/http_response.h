// The answer a handler gives. Status starts at 200; the body and headers
// are the handler's to set.
//
// Threading: an HttpResponse is the handler's, on the worker that runs it.
// An AsyncHttpResponse is set up by one thread at a time and sent from any
// thread, after its handler has returned.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace Tessel::Http {

class EngineConnection;

class HttpResponse {
 public:
  // Made by the server for each dispatched request.
  explicit HttpResponse(std::shared_ptr<EngineConnection> connection);
  virtual ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  void SetStatus(int status);
  int Status() const;
  // Content-Length follows the body.
  void SetBody(const std::string& body);
  const std::string& Body() const;
  // Replaces every earlier value of the header.
  void SetHeader(const std::string& name, const std::string& value);
  // Adds a value to the header ("a, b" when it already has one).
  void AddHeader(const std::string& name, const std::string& value);
  // Empty when the header is not set.
  std::string Header(const std::string& name) const;

 protected:
  EngineConnection& Connection() const { return *connection_; }

 private:
  std::shared_ptr<EngineConnection> connection_;
};

// An answer sent when the application says so, from any thread, after the
// handler has returned. Set status, body and headers before Send and leave
// them alone afterwards.
class AsyncHttpResponse : public HttpResponse {
 public:
  explicit AsyncHttpResponse(std::shared_ptr<EngineConnection> connection);
  // An answer never sent goes out as it stands when the last reference goes,
  // so no client waits for one that nobody will send.
  ~AsyncHttpResponse() override;

  // Hands the answer to the server. False when it was sent already. After
  // the server has stopped the answer goes nowhere.
  bool Send();

 private:
  std::atomic<bool> sent_{false};
};

}  // namespace Tessel::Http
