// What both halves of the HTTP client share: defaults, the log, the 2xx
// rule, the bounded answer and the guarded completion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/platform/http_client.h"

namespace HttpClient::Detail {

inline constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
inline constexpr uint32_t kDefaultTransferTimeoutMs = 20000;

void SetLog(HttpLogCallback log);
void Log(int severity, const std::string& message);

// A post is delivered on a 2xx answer only.
inline bool Delivered(long status) { return status >= 200 && status < 300; }

// Keeps the start of an answer for a log; the rest is read past, so an
// endless answer costs no memory.
void KeepPrefix(std::string& body, const char* data, size_t size);

// The request's URL with its query appended, each name and value encoded.
std::string UrlWithQuery(const HttpRequestParam& request);
// "a=1; b=2", empty without cookies.
std::string CookieHeader(const HttpRequestParam& request);

// Runs `done`, which may not throw into the library.
void Complete(const HttpDone& done, bool ok, const HttpResponseParam& response);

}  // namespace HttpClient::Detail
