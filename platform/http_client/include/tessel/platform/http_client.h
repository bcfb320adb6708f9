// A small HTTP client for posts (libcurl on POSIX, WinHTTP on Windows):
// asynchronous posts run on threads of the library's own and complete there;
// synchronous posts run on the caller's thread.
//
//   HttpInit::InitHttp(nullptr, kHttpInitDefault);
//   HttpPost(request, body, [](bool ok, const HttpResponseParam& response) { ... });
//   HttpInit::UnInitHttp();  // waits up to the drain limit for the post
//
// Threading: every call may be made from any thread. A completion may call
// InitHttp, UnInitHttp and HttpPost itself; none of them waits there, since
// the client may be waiting for the completion: InitHttp counts, UnInitHttp
// counts down (the last one leaves the library's threads idle rather than
// wait for the drain), and HttpPost queues the post, or completes it with
// false at once on the calling thread while the client shuts down.
// Errors: a post fails unless a 2xx answer arrives; then `ok` is false and
// the response says why (its status, or the transport's text in `error`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace HttpClient {

using HttpLogCallback = void (*)(const char* file, int line, const char* function, int severity,
                                 const char* message);

enum HttpInitType : int32_t { kHttpInitDefault = 0 };

struct HttpRequestParam {
  std::string url;
  std::map<std::string, std::string> query;  // appended to the URL, encoded
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> cookies;
  // Zero picks the default: 5 s to connect, 20 s for the whole transfer.
  uint32_t connectTimeoutMs = 0;
  uint32_t transferTimeoutMs = 0;
  uint64_t reserved = 0;
};

// The most of an answer's body a response keeps.
inline constexpr size_t kMaxResponseBody = 4096;

struct HttpResponseParam {
  long status = 0;    // 0 when no answer arrived
  std::string body;   // its first kMaxResponseBody bytes at most
  std::string error;  // transport error text, empty on an answer
};

using HttpDone = std::function<void(bool ok, const HttpResponseParam& response)>;

class HttpInit {
 public:
  // Counted: every InitHttp is matched by one UnInitHttp; extra UnInitHttp
  // calls do nothing.
  static bool InitHttp(HttpLogCallback log, HttpInitType type);
  // The last UnInitHttp waits up to the drain limit for posts in flight, so
  // a report made just before exit still goes out; posts that are still
  // unfinished then complete with false, on the calling thread. A post made
  // afterwards starts the client again.
  static void UnInitHttp();
  // How long the last UnInitHttp waits (default 3000 ms).
  static void SetDrainLimit(uint32_t milliseconds);
};

// Posts `body`; `done` runs later on a thread of the library's, with true on
// a 2xx answer (or as UnInitHttp and the rules above for completions say).
void HttpPost(const HttpRequestParam& request, const std::string& body, const HttpDone& done);
// Posts `body` and waits; true on a 2xx answer.
bool HttpPost(const HttpRequestParam& request, const std::string& body,
              HttpResponseParam& response);

}  // namespace HttpClient
