// Peer exchange ("ut_pex") towards one connected peer: every peer the torrent
// newly learns of, from any source, is noted, and once a minute the notes go
// out in one PeerExchangeMessage of at most 50 entries (compact IPv4 address
// and port, plus a flag byte: 0x01 encryption allowed, 0x02 seeder).
//
// The peers connected to the torrent count as learnt of too, at the address
// they listen on (their address and the port of their extended handshake):
// most peers of a seed came to it, and the seed is how they find each other.
// Those already connected when the sender is made go out at once (a round of
// its own, sent only when it lists any); each address goes to a peer once.
//
// Made by the mode when the peer's extended handshake announces ut_pex (not
// for private torrents); owned by the PeerId and dropped with its connection.
// Its timer ends at the first firing after it is disposed or dropped. Engine
// loop only.
#pragma once

#include "platform/Event.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Kelvane::Client {

class Peer;
class PeerId;
class TorrentManager;

class PeerExchangeManager : public std::enable_shared_from_this<PeerExchangeManager> {
public:
    // Entries of one message, added and dropped together.
    static constexpr std::size_t MaxPeers = 50;

    // Subscribes to the torrent's PeerFound and starts the one-minute timer on
    // the engine loop. Null arguments are ArgumentNullExceptions.
    static std::shared_ptr<PeerExchangeManager> Create(const std::shared_ptr<TorrentManager>& manager,
                                                       const std::shared_ptr<PeerId>& id);
    ~PeerExchangeManager();
    PeerExchangeManager(const PeerExchangeManager&) = delete;
    PeerExchangeManager& operator=(const PeerExchangeManager&) = delete;

    // Stops listening; the timer ends at its next firing.
    void Dispose();
    bool Disposed() const { return disposed_; }

    // One round: sends the next notes (also when there are none), when the
    // torrent's settings allow peer exchange.
    void OnTick();

    const std::vector<std::shared_ptr<Peer>>& AddedPeers() const { return addedPeers_; }
    const std::vector<std::shared_ptr<Peer>>& DroppedPeers() const { return droppedPeers_; }

private:
    PeerExchangeManager(std::weak_ptr<TorrentManager> manager, std::weak_ptr<PeerId> id);
    void Unsubscribe();
    // Notes the connected peers with a listen port not yet sent; how many.
    std::size_t ListConnected();
    void SendRound();

    std::weak_ptr<TorrentManager> manager_;
    std::weak_ptr<PeerId> id_;
    std::vector<std::shared_ptr<Peer>> addedPeers_;
    std::vector<std::shared_ptr<Peer>> droppedPeers_; // nothing fills it yet
    std::optional<Platform::Event<const std::shared_ptr<Peer>&>::Token> subscription_;
    bool disposed_ = false;
    // The compact entries (address and port) this peer has been sent.
    std::set<std::uint64_t> announced_;
};

} // namespace Kelvane::Client
