// The receiving half of local peer discovery: listens on port 6771 in the
// group 239.192.152.143 and adds the sender of each announce as a peer of the
// torrents it names (never of a private one). Our own announces, known by
// the process's cookie, are ignored, and one sender's announces for one
// torrent are taken at most once per RepeatInterval.
//
// Datagrams are read on the I/O pool; the peers are added on the engine
// loop. Start and Stop may follow each other any number of times.
#pragma once

#include "engine/client/connections/Listener.hpp"
#include "platform/IPEndPoint.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace Kelvane::Platform {
class UdpClient;
}
namespace Kelvane::Client {
class ClientEngine;
}

namespace Kelvane::NAT {

class LocalPeerListener final : public Client::Connections::Listener,
                                public std::enable_shared_from_this<LocalPeerListener> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds RepeatInterval{10};

    // The group's endpoint by default; tests listen elsewhere (loopback).
    explicit LocalPeerListener(std::weak_ptr<Client::ClientEngine> engine);
    LocalPeerListener(std::weak_ptr<Client::ClientEngine> engine, Platform::IPEndPoint endpoint);
    ~LocalPeerListener() override;

    // A socket that cannot be bound: PortNotFree.
    void Start() override;
    void Stop() override;

    // One datagram as the socket delivers it (public for the tests).
    void HandleDatagram(std::span<const std::uint8_t> datagram, const Platform::IPEndPoint& sender);

private:
    std::weak_ptr<Client::ClientEngine> engine_;
    std::mutex mutex_; // guards the two below
    std::unique_ptr<Platform::UdpClient> client_;
    std::map<std::string, Clock::time_point> lastTaken_; // by sender address and hash
};

} // namespace Kelvane::NAT
