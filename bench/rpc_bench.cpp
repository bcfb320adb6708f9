// Synchronous RPC calls on loopback: our RPC and, when built with it, gRPC's
// synchronous unary calls doing the same work in the same run.
//   rpc_bench [calls]
#include <algorithm>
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

#ifdef TESSEL_WITH_GRPC
#include <grpcpp/grpcpp.h>

#include "rpc_bench.grpc.pb.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPayload = 100;
constexpr int kCallers = 8;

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

void RunOurs(int calls) {
  using namespace Tessel::Rpc;
  RpcServer server(2);
  server.RegisterHandler("echo", [](uint64_t, const char* data, uint32_t size,
                                    std::string& result) { result.assign(data, size); });
  if (!server.Start("127.0.0.1", 0)) std::abort();
  RpcClient client;
  if (!client.Connect("127.0.0.1", server.GetPort())) std::abort();
  const std::string payload(kPayload, 'x');
  auto call = [&] {
    std::string result;
    if (client.Call("echo", payload, result, 10) != RpcStatus::Success) std::abort();
  };
  Measure(1, calls / 10, call);  // warm up
  Report("Tessel", "sequential", Measure(1, calls, call));
  Report("Tessel", "8 callers", Measure(kCallers, calls, call));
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
  std::printf("%d calls of %zu bytes each way, loopback\n\n", calls, kPayload);
  std::printf("| system | mode       |   calls/s | p50 µs  | p99 µs  |\n");
  std::printf("|--------|------------|-----------|---------|---------|\n");
  RunOurs(calls);
#ifdef TESSEL_WITH_GRPC
  RunGrpc(calls);
#else
  std::printf("(built without gRPC: install libgrpc++-dev and protobuf-compiler-grpc)\n");
#endif
}
