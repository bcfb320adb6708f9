// Publish/subscribe by topic through an RPC server: the server fans every
// publication out to the subscribed clients (and to subscribers in its own
// process); both sides may retain a topic's last message for later
// subscribers.
#pragma once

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
  virtual void Publish(const std::string& topic, const std::string& message, bool retain) = 0;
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

  void Publish(const std::string& topic, const std::string& message, bool retain) override;
  // A retained message of the topic reaches `subscriber` before this returns.
  void Subscribe(const std::string& topic, Subscriber subscriber) override;
  void Unsubscribe(const std::string& topic) override;
  // Forgets subscriptions and retained messages, without telling the server.
  void Clear() override;

 private:
  std::shared_ptr<ClientSubscribeManagerImpl> impl_;
};

// The server's side: serves its clients' subscriptions and publications, and
// subscribers in its own process.
class ServerSubscribeManager : public SubscribeBase {
 public:
  explicit ServerSubscribeManager(std::shared_ptr<RpcServer> server);
  ~ServerSubscribeManager() override;

  void Publish(const std::string& topic, const std::string& message, bool retain) override;
  void Subscribe(const std::string& topic, Subscriber subscriber) override;
  void Unsubscribe(const std::string& topic) override;
  void Clear() override;

 private:
  std::shared_ptr<ServerSubscribeManagerImpl> impl_;
};

}  // namespace Tessel::Rpc
