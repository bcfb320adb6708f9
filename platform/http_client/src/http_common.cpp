// What both halves of the HTTP client share (see http_common.h).
#include "http_common.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace HttpClient::Detail {
namespace {

std::atomic<HttpLogCallback> g_log{nullptr};
// Depth of completions running on this thread. A count, not a flag, because a completion that
// makes a synchronous post runs another inside it.
thread_local int t_completions = 0;

// Percent-encodes every byte outside the unreserved set: a space (0x20) gives "%20", the UTF-8
// bytes C3 A9 give "%C3%A9".
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

}  // namespace

void SetLog(HttpLogCallback log) {
  // Null leaves the earlier callback in place.
  if (log) g_log = log;
}

void Log(int severity, const std::string& message) {
  // Loaded once, so the pointer tested is the pointer called.
  if (HttpLogCallback log = g_log.load())
    log(__FILE__, __LINE__, "HttpClient", severity, message.c_str());
}

bool Judge(const std::string& url, const HttpResponseParam& response) {
  const bool ok = response.error.empty() && Delivered(response.status);
  if (!ok) {
    Log(2, "post to " + url + " failed: " +
               (response.error.empty() ? "status " + std::to_string(response.status)
                                       : response.error));
  }
  return ok;
}

void KeepPrefix(std::string& body, const char* data, size_t size) {
  // With 4000 bytes kept and 200 arriving, min(200, 96) appends 96; a full body takes nothing
  // more.
  if (body.size() < kMaxResponseBody)
    body.append(data, std::min(size, kMaxResponseBody - body.size()));
}

std::string UrlWithQuery(const HttpRequestParam& request) {
  std::string url = request.url;
  // A URL that already has a query is continued: "/p?x=1" with a=b becomes "/p?x=1&a=b".
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : request.query) {
    url += separator;
    url += Escape(name) + "=" + Escape(value);
    separator = '&';
  }
  return url;
}

std::string CookieHeader(const HttpRequestParam& request) {
  std::string cookies;
  for (const auto& [name, value] : request.cookies) {
    // Names and values go in as they are, unlike those of the query.
    cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
  }
  return cookies;
}

void Complete(const HttpDone& done, bool ok, const HttpResponseParam& response) {
  if (!done) return;
  ++t_completions;
  try {
    done(ok, response);
  } catch (...) {
    // Swallowed here so that the count below still goes down and nothing unwinds into the calling
    // thread's loop.
    Log(3, "a post completion threw");
  }
  --t_completions;
}

bool InCompletion() { return t_completions > 0; }

}  // namespace HttpClient::Detail
