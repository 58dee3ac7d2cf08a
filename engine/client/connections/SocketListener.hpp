// The engine's peer listener: a TCP acceptor on the I/O pool. Each accepted
// socket becomes a Peer ("tcp://address:port", or "ipv6://[address]:port"
// for an IPv6 peer; no peer id, every encryption type allowed) and an
// incoming IPV4Connection (IPV6Connection for IPv6), announced with
// ConnectionReceived on the accepting I/O thread. A failure of one accept
// closes that socket and keeps listening.
//
// The endpoint's address is bound as given (the any-address: every
// interface), so tests give each engine its own 127.0.0.x. An IPv6 endpoint
// listens dual-stack; IPv4 peers reached through it are named by their IPv4
// address. The address is reusable at once after a restart (SO_REUSEADDR),
// which on Linux still refuses a port another socket listens on.
//
// Make it with std::make_shared: accepts in flight hold it only weakly.
#pragma once

#include "engine/client/connections/PeerListener.hpp"

#include <asio/ip/tcp.hpp>

#include <memory>
#include <mutex>

namespace Kelvane::Client::Connections {

class SocketListener final : public PeerListener, public std::enable_shared_from_this<SocketListener> {
public:
    explicit SocketListener(Platform::IPEndPoint endpoint);
    ~SocketListener() override;

    // Binds the endpoint (a running acceptor is replaced); an address in use
    // ends in PortNotFree; other failures are raised as SocketException. A
    // port of 0 binds a free port, which EndPoint() then reports.
    void Start() override;
    // NotListening, StatusChanged raised, acceptor closed.
    void Stop() override;

private:
    struct Acceptor;
    void Accepted(const std::shared_ptr<Acceptor>& acceptor, asio::ip::tcp::socket socket);

    std::mutex acceptorMutex_;
    std::shared_ptr<Acceptor> acceptor_;
};

} // namespace Kelvane::Client::Connections
