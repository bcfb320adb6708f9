/*
 * Holds what client and server processes share out of the box: constructors that keep the read and
 * write transport factories, heartbeat callbacks that do nothing, and an OnPeerFinished that
 * answers false for every connection.
 */
#include "tessel/socket/process.h"

namespace Tessel::Socket {

// The factories come in by value and are moved on, so the members take over the parameters'
// references.
ClientProcessBase::ClientProcessBase(std::shared_ptr<ReadTransportFactory> readFactory,
                                     std::shared_ptr<WriteTransportFactory> writeFactory)
    : readFactory_(std::move(readFactory)), writeFactory_(std::move(writeFactory)) {}

ClientProcessBase::~ClientProcessBase() = default;

void ClientProcessBase::OnHeartbeat(const std::shared_ptr<ClientBase>&) {}

ServerProcessBase::ServerProcessBase(std::shared_ptr<ReadTransportFactory> readFactory,
                                     std::shared_ptr<WriteTransportFactory> writeFactory)
    : readFactory_(std::move(readFactory)), writeFactory_(std::move(writeFactory)) {}

ServerProcessBase::~ServerProcessBase() = default;

void ServerProcessBase::OnHeartbeat(ConnectionId) {}

bool ServerProcessBase::OnPeerFinished(ConnectionId) { return false; }

}  // namespace Tessel::Socket
