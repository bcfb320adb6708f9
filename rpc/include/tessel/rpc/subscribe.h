// Publish/subscribe by topic through an RPC server: the server fans every
// publication out to the subscribed clients (and to subscribers in its own
// process); both sides may retain a topic's last message for later
// subscribers, the server within RetainLimits.
//
// Threading: every call may be made from any thread. On a client,
// subscribers run on the client's handler thread, one at a time, in order
// of arrival. On a server, they run on the thread that publishes (for a
// client's publication, a handler pool thread). Fanning out never waits for
// a subscriber: one that does not keep up loses its connection, and with it
// its subscriptions, which its client renews on reconnecting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tessel::Rpc {

class RpcClient;
class RpcServer;
class ClientSubscribeManagerImpl;
class ServerSubscribeManagerImpl;

using Subscriber = std::function<void(const char* message, uint32_t size)>;

class SubscribeBase {
 public:
  virtual ~SubscribeBase();
  // False when the publication was refused (see the managers).
  virtual bool Publish(const std::string& topic, const std::string& message, bool retain) = 0;
  virtual void Subscribe(const std::string& topic, Subscriber subscriber) = 0;
  virtual void Unsubscribe(const std::string& topic) = 0;
  virtual void Clear() = 0;
};

// A client's subscriptions: kept across reconnects and renewed after each.
// Publish, Subscribe and Unsubscribe wait for the server's answer.
class ClientSubscribeManager : public SubscribeBase {
 public:
  explicit ClientSubscribeManager(std::shared_ptr<RpcClient> client);
  ~ClientSubscribeManager() override;

  // False unless the server took it; a retained message the server refused
  // is not kept here either.
  bool Publish(const std::string& topic, const std::string& message, bool retain) override;
  // A retained message of the topic reaches `subscriber` before this returns.
  void Subscribe(const std::string& topic, Subscriber subscriber) override;
  void Unsubscribe(const std::string& topic) override;
  // Forgets subscriptions and retained messages, without telling the server.
  void Clear() override;

 private:
  std::shared_ptr<ClientSubscribeManagerImpl> impl_;
};

// What a server keeps for later subscribers, over all topics.
struct RetainLimits {
  size_t maxTopics = 1024;
  size_t maxBytes = 32u << 20;  // topic names and messages together
};

// The server's side: serves its clients' subscriptions and publications, and
// subscribers in its own process.
class ServerSubscribeManager : public SubscribeBase {
 public:
  explicit ServerSubscribeManager(std::shared_ptr<RpcServer> server,
                                  RetainLimits limits = RetainLimits());
  ~ServerSubscribeManager() override;

  // A retained publication beyond the limits is refused whole: false, and
  // nobody receives it (a client that published it gets HandlerException).
  bool Publish(const std::string& topic, const std::string& message, bool retain) override;
  void Subscribe(const std::string& topic, Subscriber subscriber) override;
  void Unsubscribe(const std::string& topic) override;
  void Clear() override;

 private:
  std::shared_ptr<ServerSubscribeManagerImpl> impl_;
};

}  // namespace Tessel::Rpc
