// The HTTP client's transport over WinHTTP, in synchronous mode: each of a
// few lanes sends one post at a time. A blocked WinHTTP call cannot be ended
// from another thread everywhere (Wine's cannot), so it is marked Blocking:
// a shutdown gives its post up at the drain limit and its lane, which
// WinHTTP's time-outs end within the post's transfer time, is joined once it
// has left. Only what differs from the libcurl half lives here.
#include "transport.h"

#include <chrono>
#include <string>

#include "http_common.h"
#include "tessel/sys/win32.h"
#include "win_http.h"

namespace HttpClient::Detail {
namespace {

// Posts that run side by side; more wait their turn.
constexpr size_t kMaxLanes = 4;

// One post, sent and answered on the calling thread.
class Exchange {
 public:
  Exchange(const HttpRequestParam& request, const std::string& body)
      : request_(request), body_(body) {}

  HttpResponseParam Run() {
    Perform(UrlWithQuery(request_));
    return response_;
  }

 private:
  void Fail(DWORD code) {
    response_.status = 0;
    response_.error = Tessel::Sys::Win32Error(code).message();
  }

  void Perform(const std::string& url) {
    const auto connectMs =
        request_.connectTimeoutMs ? request_.connectTimeoutMs : kDefaultConnectTimeoutMs;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(request_.transferTimeoutMs ? request_.transferTimeoutMs
                                                             : kDefaultTransferTimeoutMs);
    WinHttp::Url target;
    if (!WinHttp::Parse(url, target)) {
      response_.error = "not an http:// or https:// URL: " + url;
      return;
    }
    HINTERNET session = WinHttp::Session();
    if (!session) return Fail(GetLastError());
    WinHttp::Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
    if (!connection) return Fail(GetLastError());
    WinHttp::Handle request(WinHttpOpenRequest(
        connection.Get(), L"POST", target.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Fail(GetLastError());
    Send(request.Get(), deadline, connectMs);
  }

  void Send(HINTERNET request, std::chrono::steady_clock::time_point deadline, DWORD connectMs) {
    // Only a 2xx answer delivers a post: a redirect is an answer, not a way.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    std::string lines;
    for (const auto& [name, value] : request_.headers) lines += name + ": " + value + "\r\n";
    if (const std::string cookies = CookieHeader(request_); !cookies.empty()) {
      lines += "Cookie: " + cookies + "\r\n";
    }
    std::wstring headers;
    if (const std::error_code error = Tessel::Sys::ToWide(lines, headers)) {
      response_.error = "the request's headers are not UTF-8: " + error.message();
      return;
    }
    const DWORD size = static_cast<DWORD>(body_.size());
    if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpSendRequest(request,
                            headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1),
                            const_cast<char*>(body_.data()), size, size, 0)) {
      return Fail(GetLastError());
    }
    if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
    if (!WinHttpReceiveResponse(request, nullptr)) return Fail(GetLastError());
    DWORD status = 0;
    DWORD length = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Fail(GetLastError());
    }
    // The whole answer is read, within the transfer's time; its start is kept.
    char buffer[16384];
    for (;;) {
      if (!WinHttp::LimitTo(request, deadline, connectMs)) return Fail(ERROR_WINHTTP_TIMEOUT);
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer, sizeof(buffer), &read)) return Fail(GetLastError());
      if (read == 0) break;
      KeepPrefix(response_.body, buffer, read);
    }
    response_.status = static_cast<long>(status);
  }

  const HttpRequestParam& request_;
  const std::string& body_;
  HttpResponseParam response_;
};

}  // namespace

bool TransportReady() { return WinHttp::Session() != nullptr; }

size_t MaxLanes() { return kMaxLanes; }

void Serve(Lane& lane) {
  while (std::shared_ptr<Post> post = lane.Take()) {
    HttpResponseParam response;
    {
      Lane::Blocking blocking(lane);
      response = Exchange(post->Request(), post->Body()).Run();
    }
    lane.Finish(post, response);
  }
}

HttpResponseParam Send(const HttpRequestParam& request, const std::string& body) {
  return Exchange(request, body).Run();
}

}  // namespace HttpClient::Detail
