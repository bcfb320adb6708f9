/*
 * Forwards a handler's answer to the engine connection; the asynchronous variant defers the answer
 * on construction and releases it once, through Send or at the latest in its destructor.
 */
#include "tessel/http/http_response.h"

#include "engine_connection.h"

namespace Tessel::Http {

HttpResponse::HttpResponse(std::shared_ptr<EngineConnection> connection)
    : connection_(std::move(connection)) {
  // The answer is 200 unless the handler or the error path sets another status.
  connection_->SetStatus(200);
}

HttpResponse::~HttpResponse() = default;

void HttpResponse::SetStatus(int status) { connection_->SetStatus(status); }

int HttpResponse::Status() const { return connection_->Status(); }

void HttpResponse::SetBody(const std::string& body) { connection_->SetBody(body); }

const std::string& HttpResponse::Body() const { return connection_->Body(); }

void HttpResponse::SetHeader(const std::string& name, const std::string& value) {
  connection_->SetHeader(name, value);
}

void HttpResponse::AddHeader(const std::string& name, const std::string& value) {
  connection_->AddHeader(name, value);
}

std::string HttpResponse::Header(const std::string& name) const {
  return connection_->Header(name);
}

AsyncHttpResponse::AsyncHttpResponse(std::shared_ptr<EngineConnection> connection)
    : HttpResponse(std::move(connection)) {
  Connection().Defer();
}

AsyncHttpResponse::~AsyncHttpResponse() { Send(); }

bool AsyncHttpResponse::Send() {
  // The exchange lets one caller through: after an explicit Send, the destructor's call finds
  // sent_ set and does nothing.
  if (sent_.exchange(true)) return false;
  Connection().SendDeferred();
  return true;
}

}  // namespace Tessel::Http
