// Synchronous RPC calls on loopback: our RPC and, when built with it, gRPC's
// synchronous unary calls doing the same work in the same run; then our
// calls again beside peers that ask the same server for answers and never
// read them (each dropped peer comes back).
//   rpc_bench [calls] [calls beside the peers]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
constexpr int kCallers = 8;
constexpr int kStuckPeers = 4;

struct Figures {
  double callsPerSecond;
  double p50Us;
  double p99Us;
};

// Runs `call` `total` times spread over `callers` threads.
Figures Measure(int callers, int total, const std::function<void()>& call) {
  std::vector<std::vector<double>> latencies(callers);
  std::vector<std::thread> threads;
  const int each = total / callers;
  auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      latencies[c].reserve(each);
      for (int i = 0; i < each; ++i) {
        auto before = Clock::now();
        call();
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / seconds, all[all.size() / 2],
          all[all.size() * 99 / 100]};
}

void Report(const char* system, const char* mode, const Figures& f) {
  std::printf("| %-6s | %-10s | %9.0f | %7.1f | %7.1f |\n", system, mode, f.callsPerSecond, f.p50Us,
              f.p99Us);
}

// Our echo server and one client of it.
class OurEcho {
 public:
  OurEcho() : server_(2) {
    using namespace Tessel::Rpc;
    server_.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                       std::string& result) { result.assign(data, size); });
    if (!server_.Start("127.0.0.1", 0)) std::abort();
    if (!client_.Connect("127.0.0.1", server_.GetPort())) std::abort();
  }
  uint16_t Port() { return server_.GetPort(); }
  void Call() {
    std::string result;
    if (client_.Call("echo", payload_, result, 60) != Tessel::Rpc::RpcStatus::Success) {
      std::abort();
    }
  }

 private:
  Tessel::Rpc::RpcServer server_;
  Tessel::Rpc::RpcClient client_;
  const std::string payload_ = std::string(kPayload, 'x');
};

void RunOurs(int calls) {
  OurEcho echo;
  auto call = [&] { echo.Call(); };
  Measure(1, calls / 10, call);  // warm up
  Report("Tessel", "sequential", Measure(1, calls, call));
  Report("Tessel", "8 callers", Measure(kCallers, calls, call));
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

void RunOursBesideStuckPeers(int calls) {
  OurEcho echo;
  auto call = [&] { echo.Call(); };
  Measure(1, calls / 10, call);
  // Alternating blocks: alone, beside the peers, alone, beside the peers.
  for (int block = 0; block < 2; ++block) {
    Report("Tessel", "alone", Measure(1, calls, call));
    StuckPeers peers(echo.Port(), kStuckPeers);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let their buffers fill
    Report("Tessel", "4 stuck", Measure(1, calls, call));
  }
}

#ifdef TESSEL_WITH_GRPC
class EchoService final : public tessel::bench::Echo::Service {
  grpc::Status Call(grpc::ServerContext*, const tessel::bench::Blob* request,
                    tessel::bench::Blob* reply) override {
    reply->set_data(request->data());
    return grpc::Status::OK;
  }
};

void RunGrpc(int calls) {
  EchoService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = tessel::bench::Echo::NewStub(channel);
  tessel::bench::Blob request;
  request.set_data(std::string(kPayload, 'x'));
  auto call = [&] {
    grpc::ClientContext context;
    tessel::bench::Blob reply;
    if (!stub->Call(&context, request, &reply).ok()) std::abort();
  };
  Measure(1, calls / 10, call);
  Report("gRPC", "sequential", Measure(1, calls, call));
  Report("gRPC", "8 callers", Measure(kCallers, calls, call));
  server->Shutdown();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int besidePeers = argc > 2 ? std::atoi(argv[2]) : calls / 4;
  std::printf("%d calls of %zu bytes each way, loopback\n\n", calls, kPayload);
  std::printf("| system | mode       |   calls/s | p50 µs  | p99 µs  |\n");
  std::printf("|--------|------------|-----------|---------|---------|\n");
  RunOurs(calls);
#ifdef TESSEL_WITH_GRPC
  RunGrpc(calls);
#else
  std::printf("(built without gRPC: install libgrpc++-dev and protobuf-compiler-grpc)\n");
#endif
  std::printf("\n%d sequential calls alone and beside %d peers that never read their answers\n\n",
              besidePeers, kStuckPeers);
  std::printf("| system | mode       |   calls/s | p50 µs  | p99 µs  |\n");
  std::printf("|--------|------------|-----------|---------|---------|\n");
  RunOursBesideStuckPeers(besidePeers);
}
