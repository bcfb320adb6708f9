// A WebSocket client for tests (the engine's own client on a thread of its
// own): connect, send, and wait for messages and the close with a bound.
//
// Threading: the test's thread calls; the client's thread records what
// arrives under a lock the waits share.
#pragma once

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "tessel/testing/threads.h"

namespace Tessel::Testing {

// A default one is also what a timed-out wait returns, so an empty text message that really
// arrived looks the same.
struct WebsocketMessage {
  std::string payload;
  bool binary = false;
};

// Config selects plain or TLS transport. An object serves one connection: the state flags are
// never reset, so a second connection needs a new client.
template <class Config>
class BasicWebsocketClient {
 public:
  using Client = websocketpp::client<Config>;

  BasicWebsocketClient() {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio();
    // Keeps run() from returning while there is no connection yet; the destructor has to undo it.
    client_.start_perpetual();
    // Decided at compile time, because only the TLS endpoint has this setter.
    if constexpr (std::is_same_v<Config, websocketpp::config::asio_tls_client>) {
      client_.set_tls_init_handler([](websocketpp::connection_hdl) {
        auto context =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        // Lets the client accept a self-signed test certificate without loading it.
        context->set_verify_mode(boost::asio::ssl::verify_none);
        return context;
      });
    }
    client_.set_open_handler(
        [this](websocketpp::connection_hdl) { Update([&] { open_ = true; }); });
    client_.set_fail_handler([this](websocketpp::connection_hdl hdl) {
      int status = client_.get_con_from_hdl(hdl)->get_response_code();
      // Both fields change under one lock, so whoever sees the failure also sees its status.
      Update([&] {
        failed_ = true;
        refusal_ = status;
      });
    });
    client_.set_close_handler([this](websocketpp::connection_hdl hdl) {
      auto connection = client_.get_con_from_hdl(hdl);
      Update([&] {
        closed_ = true;
        closeCode_ = connection->get_remote_close_code();
        closeReason_ = connection->get_remote_close_reason();
      });
    });
    client_.set_message_handler(
        [this](websocketpp::connection_hdl, typename Client::message_ptr message) {
          Update([&] {
            messages_.push_back({message->get_payload(),
                                 message->get_opcode() == websocketpp::frame::opcode::binary});
          });
        });
    // Started last, so the handlers are in place before any event can arrive.
    thread_ = std::thread([this] { client_.run(); });
  }

  ~BasicWebsocketClient() {
    // The order matters: the loop may now end, the close handshake gets a bounded chance, stop()
    // ends the loop even if the handshake did not finish, and the join comes before the members
    // the handlers use are destroyed.
    client_.stop_perpetual();
    Close();
    WaitClosed();
    client_.stop();
    thread_.join();
  }

  // True once open; false when the upgrade failed or was refused.
  bool Connect(const std::string& uri,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::error_code error;
    connection_ = client_.get_connection(uri, error);
    if (error) return false;
    // Headers are part of the upgrade request, so they must be added before connecting.
    for (const auto& [name, value] : headers) connection_->append_header(name, value);
    boost::asio::post(client_.get_io_service(), [this] { client_.connect(connection_); });
    std::unique_lock<std::mutex> lock(mutex_);
    // Either outcome ends the wait. After a timeout open_ is still false, so the caller gets false
    // as for a refusal.
    changed_.wait_for(lock, kBound, [&] { return open_ || failed_; });
    return open_;
  }
  // The HTTP status of a refused upgrade.
  int RefusalStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
  }

  bool Send(const std::string& payload, bool binary = false) {
    auto opcode = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
    // The library returns an error code that is true on failure, hence the negation. True means
    // accepted for sending, not received. Connect must have succeeded first.
    return !connection_->send(payload, opcode);
  }
  // The next message, or an empty text message after the bound.
  WebsocketMessage Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return !messages_.empty(); })) return {};
    WebsocketMessage message = messages_.front();
    messages_.pop_front();
    return message;
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_ || closed_) return;
    }
    boost::asio::post(client_.get_io_service(), [this] {
      // The other side may close between the check above and this call, so an error here is
      // expected and dropped.
      std::error_code ignored;
      connection_->close(websocketpp::close::status::normal, "", ignored);
    });
  }
  // True once the connection has closed (either side).
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A connection that never opened gets no close event, so it counts as closed rather than using
    // up the whole bound.
    return changed_.wait_for(lock, kBound, [&] { return closed_ || !open_; });
  }
  // Stays 0 until the close handler has run, so call WaitClosed first.
  uint16_t CloseCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCode_;
  }
  std::string CloseReason() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeReason_;
  }

 private:
  template <class F>
  void Update(F change) {
    // The waits test their conditions under this same lock, so a change cannot slip in between a
    // waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }

  Client client_;
  typename Client::connection_ptr connection_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool failed_ = false;
  bool closed_ = false;
  int refusal_ = 0;
  uint16_t closeCode_ = 0;
  std::string closeReason_;
  std::deque<WebsocketMessage> messages_;
};

using WebsocketClient = BasicWebsocketClient<websocketpp::config::asio_client>;

}  // namespace Tessel::Testing
