// The engine's peer listener: a TCP acceptor on the I/O pool. Each accepted
// socket becomes a Peer ("tcp://address:port", no peer id, every encryption
// type allowed) and an incoming IPV4Connection (IPV6Connection for IPv6),
// announced with ConnectionReceived. A failure of one accept closes that
// socket and keeps listening.
#pragma once

#include "engine/client/connections/PeerListener.hpp"

#include <memory>

namespace Kelvane::Client::Connections {

class SocketListener final : public PeerListener {
public:
    explicit SocketListener(Platform::IPEndPoint endpoint);
    ~SocketListener() override;

    // Binds the endpoint (the any-address binds every interface); an address in
    // use ends in PortNotFree; other failures are raised.
    void Start() override;
    // NotListening, StatusChanged raised, acceptor closed.
    void Stop() override;

private:
    struct Acceptor;
    std::shared_ptr<Acceptor> acceptor_;
};

} // namespace Kelvane::Client::Connections
