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
                     const std::string& prefix, FrameLimits limits)
    : serializer_(std::move(serializer)),
      limits_(limits),
      pool_(ordered ? 1 : threads, !ordered,
            ordered ? 1 : std::max(1u, std::thread::hardware_concurrency())) {
  pool_.SetName(prefix + "-HandleMap");
  pool_.SetSpin(kHandOffSpin);
}

HandleMap::~HandleMap() { pool_.Stop(); }

void HandleMap::RegisterHandler(const std::string& method, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  MutexLock lock(lock_);
  handlers_[method] = std::move(shared);
}

bool HandleMap::Handle(uint64_t connection, const std::shared_ptr<RpcRequest>& request,
                       const std::shared_ptr<Socket::WriteTransportBase>& transport,
                       std::function<void()> answered) {
  std::shared_ptr<Handler> handler;
  {
    MutexLock lock(lock_);
    auto found = handlers_.find(request->method);
    if (found == handlers_.end()) return false;
    handler = found->second;
  }
  // Nothing of the map is used once the handler ran: the map may be gone.
  pool_.Post([this, serializer = serializer_, maxPayload = limits_.maxPayload, handler, connection,
              request, transport, answered = std::move(answered)] {
    serving = this;
    std::string result;
    RpcStatus status = RpcStatus::Success;
    try {
      (*handler)(connection, request->payload.data(),
                 static_cast<uint32_t>(request->payload.size()), result);
    } catch (...) {
      status = RpcStatus::HandlerException;
    }
    // The status byte shares the payload's room.
    if (result.size() >= maxPayload) status = RpcStatus::HandlerException;
    if (status != RpcStatus::Success) result.clear();
    if (transport) {
      serializer->Serialize(
          std::make_shared<RpcResponse>(request->id, request->method, std::move(result), status),
          transport);
      transport->Flush();  // a peer that went away needs no answer
    }
    if (answered) answered();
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
