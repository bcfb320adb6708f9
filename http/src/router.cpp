/*
 * Matches request paths to registered handlers, with one pattern tree per HTTP method, one for
 * handlers that take any method, and one for each kind of WebSocket handler. Registration wraps
 * each handler in a shared_ptr, and a lookup hands back such a pointer, null when no pattern
 * matches. Nothing here takes a lock, so registrations must not run alongside lookups.
 */
#include "tessel/http/router.h"

namespace Tessel::Http {

// The match is exact and case-sensitive: "get" and "OPTIONS" both give nullopt, which leaves
// FindHttpHandler only the any-method tree.
std::optional<HttpMethod> ParseHttpMethod(std::string_view text) {
  if (text == "GET") return HttpMethod::Get;
  if (text == "POST") return HttpMethod::Post;
  if (text == "HEAD") return HttpMethod::Head;
  if (text == "DELETE") return HttpMethod::Delete;
  if (text == "PUT") return HttpMethod::Put;
  return std::nullopt;
}

void Router::AddHttpHandler(HttpMethod method, std::string_view pattern, HttpHandlerPair handlers) {
  // The enumerator's value is the index, so methodTrees_ needs a slot for each HttpMethod value.
  methodTrees_[static_cast<int>(method)].Add(
      pattern, std::make_shared<HttpHandlerPair>(std::move(handlers)));
}

void Router::AddAnyMethodHandler(std::string_view pattern, HttpHandlerPair handlers) {
  anyMethodTree_.Add(pattern, std::make_shared<HttpHandlerPair>(std::move(handlers)));
}

void Router::AddOpenHandler(std::string_view pattern, WebsocketHandler handler) {
  openTree_.Add(pattern, std::make_shared<WebsocketHandler>(std::move(handler)));
}

void Router::AddCloseHandler(std::string_view pattern, WebsocketHandler handler) {
  closeTree_.Add(pattern, std::make_shared<WebsocketHandler>(std::move(handler)));
}

void Router::AddMessageHandler(std::string_view pattern, WebsocketMessageHandler handler) {
  messageTree_.Add(pattern, std::make_shared<WebsocketMessageHandler>(std::move(handler)));
}

void Router::AddValidateHandler(std::string_view pattern, WebsocketValidateHandler handler) {
  validateTree_.Add(pattern, std::make_shared<WebsocketValidateHandler>(std::move(handler)));
}

std::shared_ptr<HttpHandlerPair> Router::FindHttpHandler(std::string_view path,
                                                         std::optional<HttpMethod> method) const {
  if (method) {
    // A miss here is not final: a POST to a path registered for GET and for any method gets the
    // any-method handler.
    if (auto found = methodTrees_[static_cast<int>(*method)].Find(path)) return found;
  }
  return anyMethodTree_.Find(path);
}

std::shared_ptr<WebsocketHandler> Router::FindOpenHandler(std::string_view resource) const {
  return openTree_.Find(resource);
}

std::shared_ptr<WebsocketHandler> Router::FindCloseHandler(std::string_view resource) const {
  return closeTree_.Find(resource);
}

std::shared_ptr<WebsocketMessageHandler> Router::FindMessageHandler(
    std::string_view resource) const {
  return messageTree_.Find(resource);
}

std::shared_ptr<WebsocketValidateHandler> Router::FindValidateHandler(
    std::string_view resource) const {
  return validateTree_.Find(resource);
}

bool Router::HasWebsocketHandler(std::string_view resource) const {
  // One matching tree is enough, so a resource with just a close handler counts.
  return openTree_.Find(resource) || closeTree_.Find(resource) || messageTree_.Find(resource) ||
         validateTree_.Find(resource);
}

}  // namespace Tessel::Http
