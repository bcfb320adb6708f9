// What both halves of the HTTP client share: defaults, the log, the 2xx
// rule, the bounded answer and the guarded completion.
//
// Threading: any thread; the log callback is set once before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/platform/http_client.h"

namespace HttpClient::Detail {

inline constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
inline constexpr uint32_t kDefaultTransferTimeoutMs = 20000;
// Why a post failed that never went out.
inline constexpr const char* kCannotStart = "the HTTP client could not start";

void SetLog(HttpLogCallback log);
void Log(int severity, const std::string& message);

// A post is delivered on a 2xx answer only.
inline bool Delivered(long status) { return status >= 200 && status < 300; }
// Whether `response` delivered the post to `url`; logs why not.
bool Judge(const std::string& url, const HttpResponseParam& response);

// Keeps the start of an answer for a log; the rest is read past, so an
// endless answer costs no memory.
void KeepPrefix(std::string& body, const char* data, size_t size);

// The request's URL with its query appended, each name and value encoded.
std::string UrlWithQuery(const HttpRequestParam& request);
// "a=1; b=2", empty without cookies.
std::string CookieHeader(const HttpRequestParam& request);

// Runs `done`, which may not throw into the library.
void Complete(const HttpDone& done, bool ok, const HttpResponseParam& response);
// Whether the calling thread is running a completion (Complete), which must
// never wait for the client: the client may be waiting for it.
bool InCompletion();

}  // namespace HttpClient::Detail
