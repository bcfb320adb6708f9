// Which handler serves a request: one URI tree per HTTP method with a tree of
// its own, one for any method, and one per kind of WebSocket handler.
//
// Threading: one thread registers everything; afterwards any number of
// threads look handlers up at once (see Router).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessel/http/uri_handler_tree.h"

namespace Tessel::Http {

class HttpRequest;
class HttpResponse;
class AsyncHttpResponse;
class WebsocketConnection;

enum class HttpMethod { Get = 0, Post = 1, Head = 2, Delete = 3, Put = 4 };

// The method named exactly (case-sensitive) by `text`; none for any other.
std::optional<HttpMethod> ParseHttpMethod(std::string_view text);

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// The handler may keep (or move away) the response and send it later.
using AsyncHttpHandler =
    std::function<void(const HttpRequest&, std::shared_ptr<AsyncHttpResponse>&)>;
// Normally exactly one of the two is set; the synchronous one is preferred.
using HttpHandlerPair = std::pair<std::shared_ptr<HttpHandler>, std::shared_ptr<AsyncHttpHandler>>;
using WebsocketHandler = std::function<void(const std::shared_ptr<WebsocketConnection>&)>;
using WebsocketMessageHandler = std::function<void(const std::shared_ptr<WebsocketConnection>&,
                                                   const std::string& payload, bool binary)>;
using WebsocketValidateHandler = std::function<bool(const std::shared_ptr<WebsocketConnection>&)>;

// Registration is not synchronised with lookups: register everything before
// the trees are read from several threads.
class Router {
 public:
  void AddHttpHandler(HttpMethod method, std::string_view pattern, HttpHandlerPair handlers);
  void AddAnyMethodHandler(std::string_view pattern, HttpHandlerPair handlers);
  void AddOpenHandler(std::string_view pattern, WebsocketHandler handler);
  void AddCloseHandler(std::string_view pattern, WebsocketHandler handler);
  void AddMessageHandler(std::string_view pattern, WebsocketMessageHandler handler);
  void AddValidateHandler(std::string_view pattern, WebsocketValidateHandler handler);

  // The method's own tree first, then the any-method tree; a request without
  // a method of the five is looked up in the any-method tree only.
  std::shared_ptr<HttpHandlerPair> FindHttpHandler(std::string_view path,
                                                   std::optional<HttpMethod> method) const;
  std::shared_ptr<WebsocketHandler> FindOpenHandler(std::string_view resource) const;
  std::shared_ptr<WebsocketHandler> FindCloseHandler(std::string_view resource) const;
  std::shared_ptr<WebsocketMessageHandler> FindMessageHandler(std::string_view resource) const;
  std::shared_ptr<WebsocketValidateHandler> FindValidateHandler(std::string_view resource) const;
  // True when any WebSocket tree has a handler for `resource`.
  bool HasWebsocketHandler(std::string_view resource) const;

 private:
  static constexpr int kMethods = 5;

  UriHandlerTree<HttpHandlerPair> methodTrees_[kMethods];
  UriHandlerTree<HttpHandlerPair> anyMethodTree_;
  UriHandlerTree<WebsocketHandler> openTree_;
  UriHandlerTree<WebsocketHandler> closeTree_;
  UriHandlerTree<WebsocketMessageHandler> messageTree_;
  UriHandlerTree<WebsocketValidateHandler> validateTree_;
};

}  // namespace Tessel::Http
