/*
 * Delivers published messages to subscribers by topic, on top of ordinary RPC calls. A client
 * registers a handler named after the topic and tells the server, which records the connection and
 * calls that handler for each publication. A client's own publication goes to the server, which
 * passes it to its local subscribers and to the recorded connections. Both sides keep retained
 * messages: the server for later subscribers, the client to offer them again after a reconnect.
 * Maps are copied or read under their locks, and calls and subscribers run after the locks are
 * released.
 */
#include "tessel/rpc/subscribe.h"

#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "rpc_client_impl.h"
#include "rpc_server_impl.h"
#include "tessel/rpc/rpc_data.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/sys/mutex.h"

namespace Tessel::Rpc {

using SubscriberList = std::vector<std::shared_ptr<Subscriber>>;

SubscribeBase::~SubscribeBase() = default;

namespace {

// Runs the subscribers one after another on the calling thread, so a slow one delays those behind
// it.
void Deliver(const SubscriberList& subscribers, const std::string& message) {
  for (const auto& subscriber : subscribers) {
    (*subscriber)(message.data(), static_cast<uint32_t>(message.size()));
  }
}

}  // namespace

// The client's half: it remembers its subscriptions and retained messages so that Resubscribe can
// restore them on a server that has lost them.
class ClientSubscribeManagerImpl : public SubscribeBase,
                                   public std::enable_shared_from_this<ClientSubscribeManagerImpl> {
 public:
  explicit ClientSubscribeManagerImpl(std::shared_ptr<RpcClient> client)
      : client_(std::move(client)) {}

  // Separate from construction: the observer holds a weak reference.
  void Attach() {
    client_->SetConnectedObserver([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Resubscribe();
    });
  }

  bool Publish(const std::string& topic, const std::string& message, bool retain) override {
    std::shared_ptr<const std::string> kept;
    if (retain) {
      // Stored before the call, so a message that could not be sent for lack of a connection is
      // still offered after the next connect.
      kept = std::make_shared<const std::string>(message);
      MutexLock lock(retainedLock_);
      retained_[topic] = kept;
    }
    std::string ignored;
    const RpcStatus status =
        client_->Call(RemotePublishMethod, EncodePublication({topic, retain, message}), ignored, 0);
    if (kept && status == RpcStatus::HandlerException) {
      // Refused: offering it again after each reconnect would not help.
      MutexLock lock(retainedLock_);
      auto found = retained_.find(topic);
      // A later Publish may have stored another message under this topic while the call ran.
      // Comparing pointers rather than text removes only the message that was refused.
      if (found != retained_.end() && found->second == kept) retained_.erase(found);
    }
    return status == RpcStatus::Success;
  }

  // Only the first subscriber of a topic registers the handler and tells the server; later ones
  // join the list and share the publications that arrive. They are not sent the retained message
  // on joining.
  void Subscribe(const std::string& topic, Subscriber subscriber) override {
    bool first;
    {
      MutexLock lock(subscriptionsLock_);
      auto& list = subscriptions_[topic];
      first = list.empty();
      list.push_back(std::make_shared<Subscriber>(std::move(subscriber)));
    }
    if (!first) return;
    const std::string method = PublishMethodName(topic);
    // The handler is registered before the server is told, because a retained message can arrive
    // before the subscribe call returns. It holds the manager weakly and does nothing once the
    // manager is gone.
    client_->RegisterHandler(method, [weak = weak_from_this(), method](
                                         uint64_t, const char* data, uint32_t size, std::string&) {
      if (auto self = weak.lock()) self->Dispatch(method, std::string(data, size));
    });
    std::string ignored;
    // A failure is not reported, but the topic stays in subscriptions_, so the next successful
    // connect sends it again.
    client_->Call(SubscribeMethod, topic, ignored, 0);
    // The server sent a retained message ahead of its answer; wait until it
    // has been handed to the subscribers.
    client_->impl_->process_->Handlers().Drain();
  }

  void Unsubscribe(const std::string& topic) override {
    {
      MutexLock lock(subscriptionsLock_);
      // The handler stays registered. With the list gone, Dispatch drops publications that still
      // arrive, and the next Subscribe counts as the first again.
      subscriptions_.erase(topic);
    }
    std::string ignored;
    client_->Call(UnsubscribeMethod, topic, ignored, 0);
  }

  // Forgets subscribers and retained messages on this side only. The server is not told, so it may
  // go on sending publications, which Dispatch then drops.
  void Clear() override {
    {
      MutexLock lock(subscriptionsLock_);
      subscriptions_.clear();
    }
    MutexLock lock(retainedLock_);
    retained_.clear();
  }

 private:
  void Dispatch(const std::string& method, const std::string& message) {
    const std::string topic = TopicFromPublishName(method);
    if (topic.empty()) return;
    SubscriberList subscribers;
    {
      MutexLock lock(subscriptionsLock_);
      auto found = subscriptions_.find(topic);
      if (found == subscriptions_.end()) return;
      // The copy shares ownership of the subscribers, so an Unsubscribe during delivery neither
      // destroys one that is running nor disturbs the loop.
      subscribers = found->second;
    }
    Deliver(subscribers, message);
  }

  // After every successful connect: a restarted server learns the
  // subscriptions and retained messages again.
  void Resubscribe() {
    std::vector<std::string> topics;
    {
      MutexLock lock(subscriptionsLock_);
      for (const auto& entry : subscriptions_) topics.push_back(entry.first);
    }
    std::string ignored;
    for (const auto& topic : topics) client_->Call(SubscribeMethod, topic, ignored, 0);
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> messages;
    {
      MutexLock lock(retainedLock_);
      messages.assign(retained_.begin(), retained_.end());
    }
    for (const auto& [topic, message] : messages) {
      client_->Call(RemotePublishMethod, EncodePublication({topic, true, *message}), ignored, 0);
    }
  }

  // Held strongly here, while the client's observer and handlers refer back weakly; strong
  // references both ways would keep both alive forever.
  std::shared_ptr<RpcClient> client_;
  Mutex subscriptionsLock_;
  std::unordered_map<std::string, SubscriberList> subscriptions_
      TESSEL_GUARDED_BY(subscriptionsLock_);
  Mutex retainedLock_;
  // The messages are held by pointer so that Publish can tell its own entry from a later one with
  // the same text.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> retained_
      TESSEL_GUARDED_BY(retainedLock_);
};

// The server's half. Local subscribers, remote connections and retained messages each have their
// own lock, and no method holds two of them at once.
class ServerSubscribeManagerImpl : public SubscribeBase,
                                   public std::enable_shared_from_this<ServerSubscribeManagerImpl> {
 public:
  ServerSubscribeManagerImpl(std::shared_ptr<RpcServer> server, RetainLimits limits)
      : server_(std::move(server)), limits_(limits) {}

  void Attach() {
    // The observer and the three handlers stay with the server after this manager is destroyed;
    // the weak reference turns them into no-ops then.
    auto weak = weak_from_this();
    server_->SetDisconnectObserver([weak](uint64_t connection) {
      if (auto self = weak.lock()) self->RemoveConnection(connection);
    });
    server_->RegisterHandler(SubscribeMethod, [weak](uint64_t connection, const char* data,
                                                     uint32_t size, std::string&) {
      if (auto self = weak.lock()) self->OnRemoteSubscribe(connection, std::string(data, size));
    });
    server_->RegisterHandler(UnsubscribeMethod, [weak](uint64_t connection, const char* data,
                                                       uint32_t size, std::string&) {
      if (auto self = weak.lock()) self->OnRemoteUnsubscribe(connection, std::string(data, size));
    });
    server_->RegisterHandler(RemotePublishMethod,
                             [weak](uint64_t, const char* data, uint32_t size, std::string&) {
                               if (auto self = weak.lock())
                                 self->OnRemotePublish(std::string(data, size));
                             });
  }

  bool Publish(const std::string& topic, const std::string& message, bool retain) override {
    // Checked before any delivery, so a message refused by the limits reaches nobody and false
    // means it was not published at all.
    if (retain && !Retain(topic, message)) return false;
    SubscriberList local;
    {
      MutexLock lock(localLock_);
      auto found = local_.find(topic);
      if (found != local_.end()) local = found->second;
    }
    Deliver(local, message);

    // The numbers are copied because the loop below may call RemoveConnection, which takes the
    // same lock and erases from the same map.
    std::vector<uint64_t> connections;
    {
      MutexLock lock(remoteLock_);
      auto range = remote_.equal_range(topic);
      for (auto it = range.first; it != range.second; ++it) connections.push_back(it->second);
    }
    const std::string method = PublishMethodName(topic);
    for (uint64_t connection : connections) {
      if (server_->CallAsync(connection, method, message, nullptr) == RpcStatus::SendFailed) {
        // Closed too, or its client would never learn to subscribe again.
        RemoveConnection(connection);
        server_->impl_->server_->Close(connection);
      }
    }
    // True means that the message was accepted, not that it reached each connection; failed sends
    // are handled in the loop.
    return true;
  }

  // The subscriber is listed before the retained message is read. A retained Publish running at
  // the same time may then reach it twice, whereas the reverse order could miss it altogether.
  void Subscribe(const std::string& topic, Subscriber subscriber) override {
    auto shared = std::make_shared<Subscriber>(std::move(subscriber));
    {
      MutexLock lock(localLock_);
      local_[topic].push_back(shared);
    }
    if (auto message = Retained(topic)) Deliver({shared}, *message);
  }

  void Unsubscribe(const std::string& topic) override {
    MutexLock lock(localLock_);
    local_.erase(topic);
  }

  // Drops local subscribers only; remote subscriptions and retained messages stay.
  void Clear() override {
    MutexLock lock(localLock_);
    local_.clear();
  }

  // The map is keyed by topic, so finding a connection means walking all of it. erase returns the
  // next iterator, since the erased one can no longer be advanced.
  void RemoveConnection(uint64_t connection) {
    MutexLock lock(remoteLock_);
    for (auto it = remote_.begin(); it != remote_.end();) {
      it = it->second == connection ? remote_.erase(it) : std::next(it);
    }
  }

 private:
  // Keeps `message` for later subscribers unless that would pass the limits.
  bool Retain(const std::string& topic, const std::string& message) {
    auto shared = std::make_shared<const std::string>(message);
    MutexLock lock(retainedLock_);
    auto found = retained_.find(topic);
    // A replacement frees its old size before the new one is counted. If topic "t" goes from a
    // 5-byte to an 8-byte message, replaced is 6 and the total grows by 1 + 8 - 6 = 3, while the
    // number of topics stays the same. The subtraction cannot go below zero, because the old entry
    // is part of the total.
    const size_t replaced = found == retained_.end() ? 0 : topic.size() + found->second->size();
    const size_t topics = retained_.size() + (found == retained_.end() ? 1 : 0);
    const size_t bytes = retainedBytes_ - replaced + topic.size() + message.size();
    // Totals equal to the limits are accepted. A refusal changes nothing, so an earlier message
    // under the topic remains.
    if (topics > limits_.maxTopics || bytes > limits_.maxBytes) return false;
    retained_[topic] = std::move(shared);
    retainedBytes_ = bytes;
    return true;
  }

  // Returns a shared pointer, so the caller can send the message without the lock even if it is
  // replaced meanwhile.
  std::shared_ptr<const std::string> Retained(const std::string& topic) {
    MutexLock lock(retainedLock_);
    auto found = retained_.find(topic);
    return found == retained_.end() ? nullptr : found->second;
  }

  void OnRemoteSubscribe(uint64_t connection, const std::string& topic) {
    {
      MutexLock lock(remoteLock_);
      auto range = remote_.equal_range(topic);
      // A client may subscribe to the same topic again on one connection. A second entry would
      // make Publish send it each message twice.
      bool present = false;
      for (auto it = range.first; it != range.second && !present; ++it) {
        present = it->second == connection;
      }
      if (!present) remote_.emplace(topic, connection);
    }
    // Sent before this handler's answer, so it arrives first.
    if (auto message = Retained(topic)) {
      server_->CallAsync(connection, PublishMethodName(topic), *message, nullptr);
    }
  }

  void OnRemoteUnsubscribe(uint64_t connection, const std::string& topic) {
    MutexLock lock(remoteLock_);
    auto range = remote_.equal_range(topic);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == connection) {
        // One erase is enough, since OnRemoteSubscribe keeps at most one entry for each topic and
        // connection.
        remote_.erase(it);
        return;
      }
    }
  }

  // A payload that does not decode is ignored. Publish returns false only when Retain refuses, so
  // the exception stands for that case alone; the publishing client sees HandlerException and
  // stops offering the message.
  void OnRemotePublish(const std::string& payload) {
    auto publication = DecodePublication(payload);
    if (publication && !Publish(publication->topic, publication->message, publication->retain)) {
      throw std::length_error("retained messages are at their limit");  // the publisher's status
    }
  }

  std::shared_ptr<RpcServer> server_;
  const RetainLimits limits_;
  Mutex remoteLock_;
  std::unordered_multimap<std::string, uint64_t> remote_ TESSEL_GUARDED_BY(remoteLock_);
  Mutex localLock_;
  std::unordered_map<std::string, SubscriberList> local_ TESSEL_GUARDED_BY(localLock_);
  Mutex retainedLock_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> retained_
      TESSEL_GUARDED_BY(retainedLock_);
  // The sizes of the topics and messages in retained_ added together; Retain must change both
  // under the same lock.
  size_t retainedBytes_ TESSEL_GUARDED_BY(retainedLock_) = 0;
};

ClientSubscribeManager::ClientSubscribeManager(std::shared_ptr<RpcClient> client)
    : impl_(std::make_shared<ClientSubscribeManagerImpl>(std::move(client))) {
  // Must follow make_shared: inside the implementation's constructor weak_from_this is still
  // empty, and the observer would never find its manager.
  impl_->Attach();
}

ClientSubscribeManager::~ClientSubscribeManager() = default;

bool ClientSubscribeManager::Publish(const std::string& topic, const std::string& message,
                                     bool retain) {
  return impl_->Publish(topic, message, retain);
}

void ClientSubscribeManager::Subscribe(const std::string& topic, Subscriber subscriber) {
  impl_->Subscribe(topic, std::move(subscriber));
}

void ClientSubscribeManager::Unsubscribe(const std::string& topic) { impl_->Unsubscribe(topic); }

void ClientSubscribeManager::Clear() { impl_->Clear(); }

ServerSubscribeManager::ServerSubscribeManager(std::shared_ptr<RpcServer> server,
                                               RetainLimits limits)
    : impl_(std::make_shared<ServerSubscribeManagerImpl>(std::move(server), limits)) {
  // From here on the server can call into the manager from its own threads, so the implementation
  // has to be fully built first.
  impl_->Attach();
}

ServerSubscribeManager::~ServerSubscribeManager() = default;

bool ServerSubscribeManager::Publish(const std::string& topic, const std::string& message,
                                     bool retain) {
  return impl_->Publish(topic, message, retain);
}

void ServerSubscribeManager::Subscribe(const std::string& topic, Subscriber subscriber) {
  impl_->Subscribe(topic, std::move(subscriber));
}

void ServerSubscribeManager::Unsubscribe(const std::string& topic) { impl_->Unsubscribe(topic); }

void ServerSubscribeManager::Clear() { impl_->Clear(); }

}  // namespace Tessel::Rpc
