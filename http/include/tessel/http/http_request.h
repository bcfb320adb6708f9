// What a handler learns about an HTTP request, and the helpers that split
// its resource and its cookies. Nothing is percent-decoded.
//
// Threading: a request is read by the handler call it was built for; the
// helpers may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/http/router.h"

namespace websocketpp::http::parser {
class request;
}

namespace Tessel::Http {

// Orders header names ignoring ASCII case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
using ParamMap = std::map<std::string, std::string>;

// Path (the resource before the first "?") and query parameters. Pieces
// between "&" give a parameter when "=" splits them into exactly two
// non-empty parts; the first occurrence of a name wins.
std::pair<std::string, ParamMap> SplitQuery(std::string_view resource);

// Cookies of the "Cookie" header: pieces between ";" that "=" splits into
// exactly two non-empty parts, untrimmed; the first occurrence wins.
ParamMap ParseCookies(const HeaderMap& headers);

class HttpRequest {
 public:
  // Built by the server for the duration of a handler call; copies the
  // headers and parses the cookies.
  HttpRequest(const websocketpp::http::parser::request& request, std::string path, ParamMap params,
              std::string host, uint16_t port, bool secure);
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // None for a method other than the five with trees of their own.
  std::optional<HttpMethod> Method() const;
  const std::string& MethodText() const;
  const std::string& Path() const { return path_; }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  bool Secure() const { return secure_; }
  const ParamMap& Params() const { return params_; }
  const HeaderMap& Headers() const { return headers_; }
  // Empty when the header is absent.
  const std::string& Header(std::string_view name) const;
  const ParamMap& Cookies() const { return cookies_; }
  const std::string& Body() const;

 private:
  const websocketpp::http::parser::request& request_;
  HeaderMap headers_;
  std::string path_;
  std::string host_;
  uint16_t port_;
  bool secure_;
  ParamMap params_;
  ParamMap cookies_;
};

}  // namespace Tessel::Http
