// What the endpoint tests share: a server and a client with recording
// processes, and counts of the endpoints' threads and of open handles.
//
// Threading: the fixture is the test thread's; its processes record from
// the endpoints' threads (test_framing.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "tessel/socket/tcp_client.h"
#include "tessel/socket/tcp_server.h"
#include "tessel/testing/net.h"
#include "tessel/testing/threads.h"
#include "test_framing.h"

namespace Tessel::Socket {

using Tessel::Testing::Eventually;
using Testing::Recorder;
using Testing::TestClientProcess;
using Testing::TestServerProcess;

// Open descriptors (on Windows, sockets) of this process.
inline int OpenDescriptors() { return Tessel::Testing::Net::OpenHandles(); }
// Threads the endpoints started (sanitizer runtimes start their own).
inline int Threads() {
  int count = 0;
  for (const char* name :
       {"TcpClientImpl-1", "TcpClientImpl-2", "TcpServerImpl-1", "TcpServerImpl-0"}) {
    count += Tessel::Testing::ThreadsNamed(name);
  }
  return count;
}

inline int ClientWorkers() {
  return Tessel::Testing::ThreadsNamed("TcpClientImpl-1") +
         Tessel::Testing::ThreadsNamed("TcpClientImpl-2");
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<TcpServer>();
    serverProcess = std::make_shared<TestServerProcess>();
    server->SetProcess(serverProcess);
    client = std::make_shared<TcpClient>(true);
    clientProcess = std::make_shared<TestClientProcess>();
    client->SetProcess(clientProcess);
  }
  void TearDown() override {
    client->Disconnect();
    server->Stop();
  }

  // The server reads its heartbeat and time-out settings when it starts.
  void StartServer() {
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    port = server->GetPort();
  }
  void ConnectClient() {
    if (port == 0) StartServer();
    ASSERT_TRUE(client->Connect("127.0.0.1", port));
    ASSERT_TRUE(clientProcess->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
    ASSERT_TRUE(serverProcess->events.WaitFor([](Recorder& r) { return r.connects == 1; }));
  }
  ConnectionId ServerSideId() {
    return serverProcess->events.Get([](Recorder& r) { return r.connected.back(); });
  }
  // The client's worker has ended: nothing more will happen on its own.
  bool ClientIdle() {
    return Eventually([] { return ClientWorkers() == 0; });
  }

  std::shared_ptr<TcpServer> server;
  std::shared_ptr<TestServerProcess> serverProcess;
  uint16_t port = 0;
  std::shared_ptr<TcpClient> client;
  std::shared_ptr<TestClientProcess> clientProcess;
};

// A client process that lets the test act inside its callbacks, on the
// client's worker.
class HookedClientProcess : public TestClientProcess {
 public:
  void OnConnect(const std::shared_ptr<ClientBase>& client, bool succeeded) override {
    TestClientProcess::OnConnect(client, succeeded);
    if (succeeded && onConnect) std::exchange(onConnect, nullptr)(*client);
  }
  void OnMessage(const std::shared_ptr<ClientBase>& client,
                 const std::shared_ptr<ReadTransportBase>& transport) override {
    TestClientProcess::OnMessage(client, transport);
    if (onMessage) std::exchange(onMessage, nullptr)(*client);
  }

  std::function<void(ClientBase&)> onConnect;
  std::function<void(ClientBase&)> onMessage;
};

}  // namespace Tessel::Socket
