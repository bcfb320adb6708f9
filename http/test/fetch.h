// A blocking HTTP(S) request for tests against a server on loopback, through
// the web-framework library's client, which builds on every platform.
//
// Threading: any thread; each call has a client of its own.
#pragma once

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel/http/http_request.h"

namespace Tessel::Testing {

struct FetchRequest {
  FetchRequest(std::string url_, std::string method_ = "GET", std::string body_ = "",
               std::vector<std::string> headers_ = {}, std::string caFile_ = "")
      : url(std::move(url_)),
        method(std::move(method_)),
        body(std::move(body_)),
        headers(std::move(headers_)),
        caFile(std::move(caFile_)) {}

  std::string url;
  std::string method;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // trusted certificate for https
};

struct FetchReply {
  std::string error;  // empty when an answer arrived
  long status = 0;
  std::string body;
  Http::HeaderMap headers;
};

inline FetchReply Fetch(const FetchRequest& request) {
  FetchReply reply;
  // "scheme://host:port" and the rest.
  const size_t slash = request.url.find('/', request.url.find("//") + 2);
  const std::string origin = request.url.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : request.url.substr(slash);
  httplib::Client client(origin);
  client.set_connection_timeout(30);
  client.set_read_timeout(30);
  // The target goes out exactly as the test wrote it.
  client.set_url_encode(false);
  if (!request.caFile.empty()) {
    client.set_ca_cert_path(request.caFile.c_str());
    client.enable_server_certificate_verification(true);
  }
  httplib::Request call;
  call.method = request.method;
  call.path = target;
  call.body = request.body;
  for (const std::string& header : request.headers) {
    const size_t colon = header.find(':');
    const size_t value = header.find_first_not_of(' ', colon + 1);
    call.set_header(header.substr(0, colon),
                    value == std::string::npos ? std::string() : header.substr(value));
  }
  if (!request.body.empty() && !call.has_header("Content-Type")) {
    call.set_header("Content-Type", "application/x-www-form-urlencoded");
  }
  httplib::Result result = client.send(call);
  if (!result) {
    reply.error = httplib::to_string(result.error());
    return reply;
  }
  reply.status = result->status;
  reply.body = result->body;
  for (const auto& [name, value] : result->headers) reply.headers[name] = value;
  return reply;
}

inline FetchReply Get(const std::string& url) { return Fetch(FetchRequest(url)); }

}  // namespace Tessel::Testing
