// A tree of handlers keyed by URI path segments. Lookup walks whole segments
// as far as the tree goes and never backtracks: only the node where the walk
// stopped is examined, its exact handler first, then its wildcard.
//
// Threading: filled by one thread, then read by any number at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Tessel::Http {

template <class T>
struct NodeContext {
  // "" holds the handler of the path ending here, "*" this node's wildcard.
  std::map<std::string, std::shared_ptr<T>, std::less<>> handlers;
  // Keyed by one raw path segment (case-sensitive, not decoded).
  std::map<std::string, std::shared_ptr<NodeContext>, std::less<>> children;
};

// Yields the non-empty pieces of a text between "/" separators, so leading,
// trailing and doubled separators have no effect.
class UriSegments {
 public:
  explicit UriSegments(std::string_view text) : rest_(text) {}

  // False when no segment is left.
  bool Next(std::string_view& segment) {
    while (!rest_.empty()) {
      size_t end = rest_.find('/');
      std::string_view piece = rest_.substr(0, end);
      rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
      if (!piece.empty()) {
        segment = piece;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view rest_;
};

template <class T>
class UriHandlerTree {
 public:
  // The handler for `uri`, or null. The text is matched as it is: a query
  // string is part of the last segment.
  std::shared_ptr<T> Find(std::string_view uri) const {
    const NodeContext<T>* node = root_.get();
    UriSegments segments(uri);
    std::string_view segment;
    bool consumed = true;
    while (segments.Next(segment)) {
      auto child = node->children.find(segment);
      if (child == node->children.end()) {
        consumed = false;
        break;
      }
      node = child->second.get();
    }
    if (consumed) {
      auto exact = node->handlers.find(std::string_view());
      if (exact != node->handlers.end()) return exact->second;
    }
    auto wildcard = node->handlers.find(std::string_view("*"));
    return wildcard != node->handlers.end() ? wildcard->second : nullptr;
  }

  // A final "*" segment registers the wildcard of the node before it; a "*"
  // anywhere else is an ordinary segment. A second registration for the same
  // pattern replaces the first.
  void Add(std::string_view pattern, std::shared_ptr<T> handler) {
    NodeContext<T>* node = root_.get();
    UriSegments segments(pattern);
    std::string_view segment;
    bool haveSegment = segments.Next(segment);
    while (haveSegment) {
      std::string_view next;
      bool haveNext = segments.Next(next);
      if (!haveNext && segment == "*") {
        node->handlers["*"] = std::move(handler);
        return;
      }
      auto& child = node->children[std::string(segment)];
      if (!child) child = std::make_shared<NodeContext<T>>();
      node = child.get();
      segment = next;
      haveSegment = haveNext;
    }
    node->handlers[""] = std::move(handler);
  }

 private:
  std::shared_ptr<NodeContext<T>> root_ = std::make_shared<NodeContext<T>>();
};

}  // namespace Tessel::Http
