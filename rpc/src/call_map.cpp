/*
 * Pairs outgoing requests with their outcomes. A call enters the table before its request is sent,
 * and removing it under the lock gives one party alone the right to settle it: the response, the
 * time-out, a failed send or the closing connection. A synchronous caller then wakes through its
 * context's event, while an asynchronous one has its callback posted to the pool. Sending, waiting
 * and completing all happen outside the lock.
 */
#include "call_map.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace Tessel::Rpc {
namespace {

// hardware_concurrency() returns 0 when the count is unknown, hence the floor of 1.
uint32_t HardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

CallMap::CallMap(std::shared_ptr<RpcSerializer> serializer, const std::string& prefix,
                 FrameLimits limits)
    : serializer_(std::move(serializer)), limits_(limits), asyncPool_(1, false, HardwareThreads()) {
  asyncPool_.SetName(prefix + "-CallMap-async");
}

CallMap::~CallMap() { asyncPool_.Stop(); }

uint32_t CallMap::Register(uint64_t connection, std::shared_ptr<CallContext> context) {
  MutexLock lock(lock_);
  uint32_t id = nextId_++;
  // One counter serves all connections. After 4294967295 it wraps to 0 and is moved on to 1, so 0
  // is never given out.
  if (nextId_ == 0) nextId_ = 1;
  pending_[connection][id] = std::move(context);
  return id;
}

// Looks up and erases in one locked step, so of several threads racing for a call one gets the
// context and the others get null.
std::shared_ptr<CallContext> CallMap::Unregister(uint64_t connection, uint32_t id) {
  MutexLock lock(lock_);
  auto calls = pending_.find(connection);
  if (calls == pending_.end()) return nullptr;
  auto found = calls->second.find(id);
  if (found == calls->second.end()) return nullptr;
  auto context = std::move(found->second);
  calls->second.erase(found);
  // Drops the connection's inner table with its last call, so idle connections leave nothing
  // behind.
  if (calls->second.empty()) pending_.erase(calls);
  return context;
}

// Refuses before anything is serialized; a method or payload exactly at its limit still passes.
bool CallMap::Send(uint32_t id, const std::string& method, const std::string& payload,
                   const std::shared_ptr<Socket::WriteTransportBase>& transport) {
  if (!transport || method.size() > limits_.maxMethod || payload.size() > limits_.maxPayload) {
    return false;
  }
  serializer_->Serialize(std::make_shared<RpcRequest>(id, method, payload), transport);
  return transport->Flush();
}

RpcStatus CallMap::CallSync(uint64_t connection,
                            const std::shared_ptr<Socket::WriteTransportBase>& transport,
                            const std::string& method, const std::string& payload,
                            std::string& result, int64_t timeoutSeconds) {
  auto context = std::make_shared<CallContext>(method);
  // Registered before sending, because the response may be read on another thread before Send
  // returns.
  const uint32_t id = Register(connection, context);
  if (!Send(id, method, payload, transport)) {
    Unregister(connection, id);
    return RpcStatus::SendFailed;
  }
  if (timeoutSeconds == 0) {
    context->done.Wait(kHandOffSpin);
  } else if (!context->done.WaitFor(std::chrono::seconds(timeoutSeconds), kHandOffSpin)) {
    // A late response finds nothing and is dropped. Unless it came just now:
    // then it has been (or is being) delivered, and that result stands.
    if (Unregister(connection, id)) return RpcStatus::Timeout;
    // Another thread has taken the context but may not have set the event yet, so result and
    // status are not readable until this wait ends.
    context->done.Wait();
  }
  result = std::move(context->result);
  return static_cast<RpcStatus>(context->status);
}

RpcStatus CallMap::CallAsync(uint64_t connection,
                             const std::shared_ptr<Socket::WriteTransportBase>& transport,
                             const std::string& method, const std::string& payload,
                             ResultCallback callback) {
  auto context = std::make_shared<CallContext>(method, true);
  if (callback) context->callback = std::make_shared<ResultCallback>(std::move(callback));
  const uint32_t id = Register(connection, context);
  if (Send(id, method, payload, transport)) return RpcStatus::Success;
  // If the connection closed meanwhile, OnConnectionClosed took the context and posts the callback
  // itself; calling it here as well would report the call twice.
  if (Unregister(connection, id) && context->callback) {
    (*context->callback)(RpcStatus::SendFailed, std::string());
  }
  return RpcStatus::SendFailed;
}

void CallMap::Complete(const std::shared_ptr<CallContext>& context, RpcStatus status,
                       std::string result) {
  if (context->async) {
    asyncPool_.Post([context, status, result = std::move(result)] {
      if (context->callback) (*context->callback)(status, result);
    });
    return;
  }
  // The waiting caller runs nothing of ours: wake it from here rather than
  // through another thread.
  context->result = std::move(result);
  // Status and result are stored before Set, since the woken caller reads both without a lock.
  context->status = static_cast<int>(status);
  context->done.Set();
}

void CallMap::OnResponse(uint64_t connection, const std::shared_ptr<RpcResponse>& response) {
  auto context = Unregister(connection, response->id);
  if (!context) return;
  Complete(context, response->status, std::move(response->payload));
}

void CallMap::OnConnectionClosed(uint64_t connection) {
  std::vector<std::shared_ptr<CallContext>> closed;
  {
    MutexLock lock(lock_);
    auto calls = pending_.find(connection);
    if (calls == pending_.end()) return;
    // Contexts are moved out first and completed after the lock is released: a woken caller may
    // call again at once and need it.
    for (auto& entry : calls->second) closed.push_back(std::move(entry.second));
    pending_.erase(calls);
  }
  for (const auto& context : closed) Complete(context, RpcStatus::SendFailed, std::string());
}

void CallMap::PostAsync(std::function<void()> task) { asyncPool_.Post(std::move(task)); }

}  // namespace Tessel::Rpc
