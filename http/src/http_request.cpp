/*
 * Turns the engine's parsed request into the view that handlers read. SplitQuery cuts the resource
 * into path and parameters before the request is built; the constructor then copies the headers
 * and derives the cookies from that copy. Queries and cookies share one splitter, AddPairs, which
 * stores names and values as they arrive, without percent-decoding.
 */
#include "tessel/http/http_request.h"

#include <algorithm>
#include <vector>
#include <websocketpp/http/request.hpp>

namespace Tessel::Http {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The non-empty pieces of `text` between `separator`s.
std::vector<std::string_view> Pieces(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t end = text.find(separator);
    // A separator at the front gives end 0 and no piece, so "a&&b" yields "a" and "b"; with npos,
    // substr takes the rest.
    if (end != 0) pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

// Adds name=value pairs of `text`, split on `separator` and then on "=".
void AddPairs(std::string_view text, char separator, ParamMap& into) {
  for (std::string_view piece : Pieces(text, separator)) {
    std::vector<std::string_view> parts = Pieces(piece, '=');
    // Exactly two parts are needed: "a=1" is stored, while "a", "a=" and "a=1=2" are dropped.
    if (parts.size() == 2) into.emplace(parts[0], parts[1]);
  }
}

// Header returns a reference, so a missing header needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

std::pair<std::string, ParamMap> SplitQuery(std::string_view resource) {
  size_t question = resource.find('?');
  if (question == std::string_view::npos) return {std::string(resource), {}};
  ParamMap params;
  AddPairs(resource.substr(question + 1), '&', params);
  return {std::string(resource.substr(0, question)), std::move(params)};
}

ParamMap ParseCookies(const HeaderMap& headers) {
  ParamMap cookies;
  auto header = headers.find("Cookie");
  if (header != headers.end()) AddPairs(header->second, ';', cookies);
  return cookies;
}

// Members are initialized in declaration order, so the class must declare headers_ before
// cookies_, which is parsed from it.
HttpRequest::HttpRequest(const websocketpp::http::parser::request& request, std::string path,
                         ParamMap params, std::string host, uint16_t port, bool secure)
    : request_(request),
      headers_(request.get_headers().begin(), request.get_headers().end()),
      path_(std::move(path)),
      host_(std::move(host)),
      port_(port),
      secure_(secure),
      params_(std::move(params)),
      cookies_(ParseCookies(headers_)) {}

std::optional<HttpMethod> HttpRequest::Method() const {
  return ParseHttpMethod(request_.get_method());
}

const std::string& HttpRequest::MethodText() const { return request_.get_method(); }

const std::string& HttpRequest::Header(std::string_view name) const {
  auto header = headers_.find(name);
  return header != headers_.end() ? header->second : kEmpty;
}

const std::string& HttpRequest::Body() const { return request_.get_body(); }

}  // namespace Tessel::Http
