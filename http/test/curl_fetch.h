// A blocking HTTP(S) request through libcurl, for tests against a server on
// loopback.
#pragma once

#include <curl/curl.h>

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

// `error` tells of the transfer, `status` of the answer: a 404 that arrives leaves CURLE_OK.
struct FetchReply {
  CURLcode error = CURLE_OK;
  long status = 0;
  std::string body;
  Http::HeaderMap headers;
};

inline FetchReply Fetch(const FetchRequest& request) {
  FetchReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = CURLE_FAILED_INIT;
    return reply;
  }
  curl_slist* headers = nullptr;
  // curl copies each string into the list, but not the list into the handle, so it is freed only
  // after the transfer.
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than size * count would abort the transfer.
  auto onBody = +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  auto onHeader = +[](char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    size_t colon = line.find(':');
    // Called once per header line. The status line and the closing blank line have no colon and
    // are skipped.
    if (colon != std::string::npos) {
      size_t start = line.find_first_not_of(' ', colon + 1);
      size_t end = line.find_last_not_of("\r\n");
      // For "Content-Length: 7\r\n" start and end are both 16, giving "7". For "X:\r\n" start is 2
      // and end 1, giving an empty value.
      std::string value = start <= end ? line.substr(start, end - start + 1) : std::string();
      (*static_cast<Http::HeaderMap*>(out))[line.substr(0, colon)] = value;
    }
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for time-outs, since tests call this from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (request.method == "HEAD") {
    // CURLOPT_CUSTOMREQUEST would change only the method's name, and curl would then wait for a
    // body that a HEAD answer never has.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    // curl keeps the pointer without copying, so request.body must live until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  reply.error = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

inline FetchReply Get(const std::string& url) { return Fetch(FetchRequest(url)); }

}  // namespace Tessel::Testing
