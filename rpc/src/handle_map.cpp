#include "handle_map.h"

#include <algorithm>
#include <thread>

namespace Tessel::Rpc {
namespace {

// The map whose handler runs on this thread: a handler must not wait for
// its own pool.
thread_local const HandleMap* serving = nullptr;

}  // namespace

HandleMap::HandleMap(std::shared_ptr<RpcSerializer> serializer, uint32_t threads, bool ordered,
                     const std::string& prefix)
    : serializer_(std::move(serializer)),
      pool_(ordered ? 1 : threads, !ordered,
            ordered ? 1 : std::max(1u, std::thread::hardware_concurrency())) {
  pool_.SetName(prefix + "-HandleMap");
}

HandleMap::~HandleMap() { pool_.Stop(); }

void HandleMap::RegisterHandler(const std::string& method, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard<std::mutex> lock(lock_);
  handlers_[method] = std::move(shared);
}

bool HandleMap::Handle(uint64_t connection, const std::shared_ptr<RpcRequest>& request,
                       const std::shared_ptr<Socket::WriteTransportBase>& transport) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = handlers_.find(request->method);
    if (found == handlers_.end()) return false;
    handler = found->second;
  }
  pool_.Post([this, serializer = serializer_, handler, connection, request, transport] {
    serving = this;
    std::string result;
    std::shared_ptr<RpcResponse> response;
    try {
      (*handler)(connection, request->payload.data(),
                 static_cast<uint32_t>(request->payload.size()), result);
      response = std::make_shared<RpcResponse>(request->id, request->method, std::move(result),
                                               RpcStatus::Success);
    } catch (...) {
      response = std::make_shared<RpcResponse>(request->id, request->method, std::string(),
                                               RpcStatus::HandlerException);
    }
    if (!transport) return;
    serializer->Serialize(response, transport);
    transport->Flush();  // a peer that went away needs no answer
  });
  return true;
}

void HandleMap::Drain() {
  if (serving == this) return;
  pool_.Submit([] {}).wait();
}

void Answer(RpcSerializer& serializer, const RpcRequest& request, RpcStatus status,
            const std::shared_ptr<Socket::WriteTransportBase>& transport) {
  if (!transport) return;
  serializer.Serialize(
      std::make_shared<RpcResponse>(request.id, request.method, std::string(), status), transport);
  transport->Flush();
}

}  // namespace Tessel::Rpc
