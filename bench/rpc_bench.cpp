// Synchronous calls of 100 bytes each way on loopback, side by side in one
// process: our RPC; gRPC's synchronous unary calls (when built with it); the
// floor, a bare TCP ping-pong of the same size on blocking sockets; and the
// relay, that ping-pong with the thread hand-offs our design makes (see
// Floor). The systems take turns in short blocks, the first of each round
// changing, so that the machine's load falls on all of them alike; first
// one caller, then 8 callers at once (one connection for our client and one
// channel for gRPC; floor and relay, which cannot share a connection, get
// one per caller). calls/s counts every block of a system together; p50
// and p99 are over all its calls.
// Then our calls alone and beside peers that ask for answers and never read
// them (each dropped peer comes back), again in alternating blocks.
//   rpc_bench [rounds] [calls per block] [calls per block beside the peers]
//             [system]
// A system's name as the last argument runs that one alone (for profiles).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/foundation/thread/event.h"
#include "tessel/rpc/rpc_client.h"
#include "tessel/rpc/rpc_server.h"
#include "tessel/socket/socket.h"

#ifdef TESSEL_WITH_GRPC
#include <grpcpp/grpcpp.h>

#include "rpc_bench.grpc.pb.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 100;
// The floor's message: the payload and the 16 bytes our frame adds to it.
constexpr size_t kFloorMessage = kPayload + 16;
constexpr int kCallers = 8;
constexpr int kStuckPeers = 4;

// One system's calls: `Call(caller)` makes one call as caller number
// `caller` (0 to kCallers - 1) and returns false on a failure.
class System {
 public:
  virtual ~System() = default;
  virtual const char* Name() const = 0;
  virtual bool Call(int caller) = 0;
};

// What the blocks of one system in one mode add up to.
struct Tally {
  double seconds = 0;
  std::vector<double> latenciesUs;

  double CallsPerSecond() const { return latenciesUs.size() / seconds; }
  double Percentile(int p) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    return latenciesUs[latenciesUs.size() * p / 100];
  }
};

// `total` calls spread over `callers` threads, added to `tally`.
void Block(System& system, int callers, int total, Tally* tally) {
  std::vector<std::vector<double>> latencies(callers);
  std::vector<std::thread> threads;
  const int each = total / callers;
  const auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(each);
      for (int i = 0; i < each; ++i) {
        const auto before = Clock::now();
        if (!system.Call(c)) {
          std::fprintf(stderr, "%s: a call failed\n", system.Name());
          std::abort();
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (!tally) return;
  tally->seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& l : latencies)
    tally->latenciesUs.insert(tally->latenciesUs.end(), l.begin(), l.end());
}

// Our echo server and one client of it, which every caller shares.
class Ours : public System {
 public:
  Ours() : server_(2) {
    server_.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                       std::string& result) { result.assign(data, size); });
    if (!server_.Start("127.0.0.1", 0)) std::abort();
    if (!client_.Connect("127.0.0.1", server_.GetPort())) std::abort();
  }
  const char* Name() const override { return "Tessel"; }
  bool Call(int) override {
    std::string result;
    return client_.Call("echo", payload_, result, 60) == Tessel::Rpc::RpcStatus::Success &&
           result.size() == kPayload;
  }
  uint16_t Port() { return server_.GetPort(); }

 private:
  Tessel::Rpc::RpcServer server_;
  Tessel::Rpc::RpcClient client_;
  const std::string payload_ = std::string(kPayload, 'x');
};

bool SendAll(Tessel::Socket::TcpSocket& socket, const char* data, size_t size) {
  return socket.Send(data, size) == static_cast<int64_t>(size);
}

bool ReceiveAll(Tessel::Socket::TcpSocket& socket, char* data, size_t size) {
  size_t received = 0;
  while (received < size) {
    int64_t n = socket.Receive(data + received, size - received);
    if (n <= 0) return false;  // blocking: 0 is the peer's end
    received += static_cast<size_t>(n);
  }
  return true;
}

// A one-message hand-off between two threads. The taker watches for the
// message before it sleeps, for as long as our RPC's hand-offs do.
class Mailbox {
 public:
  void Put() { arrived_.Set(); }
  void Close() {
    closed_ = true;
    arrived_.SetAll();
  }
  // False once closed.
  bool Take() {
    arrived_.Wait(std::chrono::microseconds(100));
    return !closed_;
  }

 private:
  Tessel::Event arrived_;
  std::atomic<bool> closed_{false};
};

// The floor: per caller one connection, served by a thread of its own that
// sends every message straight back. Blocking sockets, no framing.
//
// As a relay, each message also changes threads where ours does: the
// server's reading thread hands it to another thread, which answers, and
// the client's reading thread hands the answer to the waiting caller, both
// hand-offs made as ours are (see Mailbox). That is the floor of our
// design.
class Floor : public System {
 public:
  explicit Floor(bool relay) : relay_(relay), answered_(kCallers) {
    Tessel::Socket::TcpServerSocket listener;
    if (!listener.Create() || !listener.Bind(Tessel::Socket::SocketAddress("127.0.0.1", 0)) ||
        !listener.Listen(kCallers)) {
      std::abort();
    }
    const uint16_t port = listener.Local()->Port();
    for (int c = 0; c < kCallers; ++c) {
      auto client = std::make_shared<Tessel::Socket::TcpClientSocket>();
      if (!client->Create() || !client->Connect(Tessel::Socket::SocketAddress("127.0.0.1", port))) {
        std::abort();
      }
      auto served = listener.Accept();
      if (!served) std::abort();
      clients_.push_back(client);
      if (!relay_) {
        threads_.emplace_back([served] {
          char message[kFloorMessage];
          while (ReceiveAll(*served, message, sizeof message) &&
                 SendAll(*served, message, sizeof message)) {
          }
        });
        continue;
      }
      auto requests = std::make_shared<Mailbox>();
      threads_.emplace_back([served, requests] {
        char message[kFloorMessage];
        while (ReceiveAll(*served, message, sizeof message)) requests->Put();
        requests->Close();
      });
      threads_.emplace_back([served, requests] {
        const std::string answer(kFloorMessage, 'y');
        while (requests->Take() && SendAll(*served, answer.data(), answer.size())) {
        }
      });
      threads_.emplace_back([client, answered = &answered_[c]] {
        char answer[kFloorMessage];
        while (ReceiveAll(*client, answer, sizeof answer)) answered->Put();
        answered->Close();
      });
    }
  }
  ~Floor() override {
    for (auto& client : clients_) client->Close();
    for (auto& thread : threads_) thread.join();
  }
  const char* Name() const override { return relay_ ? "relay" : "floor"; }
  bool Call(int caller) override {
    auto& socket = *clients_[caller];
    if (!SendAll(socket, message_.data(), message_.size())) return false;
    if (relay_) return answered_[caller].Take();
    char answer[kFloorMessage];
    return ReceiveAll(socket, answer, sizeof answer);
  }

 private:
  const bool relay_;
  const std::string message_ = std::string(kFloorMessage, 'x');
  std::vector<std::shared_ptr<Tessel::Socket::TcpClientSocket>> clients_;
  std::vector<Mailbox> answered_;
  std::vector<std::thread> threads_;
};

#ifdef TESSEL_WITH_GRPC
class EchoService final : public tessel::bench::Echo::Service {
  grpc::Status Call(grpc::ServerContext*, const tessel::bench::Blob* request,
                    tessel::bench::Blob* reply) override {
    reply->set_data(request->data());
    return grpc::Status::OK;
  }
};

// gRPC's echo server and one channel to it, which every caller shares.
class Grpc : public System {
 public:
  Grpc() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_) std::abort();
    stub_ = tessel::bench::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                             grpc::InsecureChannelCredentials()));
    request_.set_data(std::string(kPayload, 'x'));
  }
  ~Grpc() override { server_->Shutdown(); }
  const char* Name() const override { return "gRPC"; }
  bool Call(int) override {
    grpc::ClientContext context;
    tessel::bench::Blob reply;
    return stub_->Call(&context, request_, &reply).ok() && reply.data().size() == kPayload;
  }

 private:
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<tessel::bench::Echo::Stub> stub_;
  tessel::bench::Blob request_;
};
#endif

struct Row {
  const char* mode;
  std::vector<Tally> tallies;  // one per system
};

// Alternating blocks of every system, one caller and then kCallers; then
// the figures and how ours compare.
void Compare(int rounds, int calls, const std::string& only) {
  Ours ours;
  Floor floor(false);
  Floor relay(true);
  std::vector<System*> systems{&ours};
#ifdef TESSEL_WITH_GRPC
  std::unique_ptr<Grpc> grpc;
  if (only.empty() || only == "gRPC") {
    grpc = std::make_unique<Grpc>();
    systems.push_back(grpc.get());
  }
#endif
  systems.push_back(&floor);
  systems.push_back(&relay);
  if (!only.empty()) {
    systems.erase(std::remove_if(systems.begin(), systems.end(),
                                 [&](System* s) { return s->Name() != only; }),
                  systems.end());
    if (systems.empty()) {
      std::fprintf(stderr, "no system named %s\n", only.c_str());
      std::exit(2);
    }
  }
  const size_t n = systems.size();

  std::printf(
      "Calls of %zu bytes each way on loopback: %d rounds of alternating blocks, %d calls "
      "per block\n\n",
      kPayload, rounds, calls);
  Row rows[2] = {{"sequential", std::vector<Tally>(n)}, {"8 callers", std::vector<Tally>(n)}};
  const int callers[2] = {1, kCallers};
  for (int mode = 0; mode < 2; ++mode) {
    for (System* system : systems) Block(*system, callers[mode], calls / 5, nullptr);  // warm up
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < n; ++k) {
        const size_t s = (round + k) % n;
        Block(*systems[s], callers[mode], calls, &rows[mode].tallies[s]);
      }
    }
  }

  std::printf("| system | mode       |   calls/s |  p50 µs |  p99 µs |\n");
  std::printf("|--------|------------|-----------|---------|---------|\n");
  for (Row& row : rows) {
    for (size_t s = 0; s < n; ++s) {
      Tally& t = row.tallies[s];
      std::printf("| %-6s | %-10s | %9.0f | %7.1f | %7.1f |\n", systems[s]->Name(), row.mode,
                  t.CallsPerSecond(), t.Percentile(50), t.Percentile(99));
    }
  }
  if (n == 1) return;

  std::printf("\n| ratio                              |  value | goal   | result  |\n");
  std::printf("|------------------------------------|--------|--------|---------|\n");
  int goals = 0;
  int met = 0;
  auto line = [&](const Row& row, const char* what, double value, const char* goal, int verdict) {
    const std::string text = std::string(row.mode) + ": " + what;
    const char* result = verdict < 0 ? "" : verdict ? "met" : "not met";
    std::printf("| %-34s | %6.2f | %-6s | %-7s |\n", text.c_str(), value, goal, result);
    if (verdict >= 0) {
      ++goals;
      met += verdict;
    }
  };
  auto find = [&](Row& row, const char* name) -> Tally* {
    for (size_t s = 0; s < n; ++s) {
      if (std::string(systems[s]->Name()) == name) return &row.tallies[s];
    }
    return nullptr;
  };
  for (int mode = 0; mode < 2; ++mode) {
    Row& row = rows[mode];
    Tally* mine = find(row, "Tessel");
    if (!mine) return;
    if (Tally* peer = find(row, "gRPC")) {
      const double rate = mine->CallsPerSecond() / peer->CallsPerSecond();
      line(row, "calls/s Tessel / gRPC", rate, mode == 0 ? ">= 1.5" : ">= 2",
           rate >= (mode == 0 ? 1.5 : 2.0));
      const double p99 = mine->Percentile(99) / peer->Percentile(99);
      line(row, "p99 Tessel / gRPC", p99, "< 1", p99 < 1);
    }
    if (Tally* bare = find(row, "floor")) {
      const double rate = mine->CallsPerSecond() / bare->CallsPerSecond();
      line(row, "calls/s Tessel / floor", rate, mode == 0 ? ">= 0.5" : "",
           mode == 0 ? rate >= 0.5 : -1);
    }
    if (Tally* handedOn = find(row, "relay")) {
      line(row, "calls/s Tessel / relay", mine->CallsPerSecond() / handedOn->CallsPerSecond(), "",
           -1);
    }
  }
  std::printf("\n%d of %d goals met\n", met, goals);
#ifndef TESSEL_WITH_GRPC
  std::printf("(built without gRPC: install libgrpc++-dev and protobuf-compiler-grpc)\n");
#endif
}

// A request frame for `method` carrying `payload`.
std::string RequestFrame(const std::string& method, const std::string& payload) {
  std::string frame{'\xAB', '\x00', '\x01'};
  auto put32 = [&](uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(v >> shift);
  };
  put32(1);
  put32(method.size());
  frame += method;
  put32(payload.size());
  frame += payload + '\xBA';
  return frame;
}

// Peers that ask for 16 KiB echoes every millisecond and never read one.
class StuckPeers {
 public:
  StuckPeers(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port] {
        const std::string request = RequestFrame("echo", std::string(16 << 10, 's'));
        while (!stop_) {
          Tessel::Socket::TcpClientSocket peer;
          if (!peer.Create() || !peer.Connect(Tessel::Socket::SocketAddress("127.0.0.1", port))) {
            return;
          }
          while (!stop_ && peer.Send(request.data(), request.size()) ==
                               static_cast<int64_t>(request.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      });
    }
  }
  ~StuckPeers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BesideStuckPeers(int rounds, int calls) {
  Ours ours;
  std::printf(
      "\nSequential calls alone and beside %d peers that never read their answers: %d "
      "rounds, %d calls per block\n\n",
      kStuckPeers, rounds, calls);
  Block(ours, 1, calls / 5, nullptr);
  Tally alone;
  Tally beside;
  for (int round = 0; round < rounds; ++round) {
    Block(ours, 1, calls, &alone);
    StuckPeers peers(ours.Port(), kStuckPeers);
    // A fixed pause in a benchmark, not a test: the peers' buffers fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Block(ours, 1, calls, &beside);
  }
  std::printf("| system | mode       |   calls/s |  p50 µs |  p99 µs |\n");
  std::printf("|--------|------------|-----------|---------|---------|\n");
  std::printf("| Tessel | alone      | %9.0f | %7.1f | %7.1f |\n", alone.CallsPerSecond(),
              alone.Percentile(50), alone.Percentile(99));
  std::printf("| Tessel | 4 stuck    | %9.0f | %7.1f | %7.1f |\n", beside.CallsPerSecond(),
              beside.Percentile(50), beside.Percentile(99));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int calls = argc > 2 ? std::max(kCallers, std::atoi(argv[2])) : 4000;
  const int besidePeers = argc > 3 ? std::atoi(argv[3]) : calls / 4;
  const std::string only = argc > 4 ? argv[4] : "";
  Compare(rounds, calls, only);
  if (besidePeers > 0) BesideStuckPeers(2, std::max(kCallers, besidePeers));
}
