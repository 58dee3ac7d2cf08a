// A torrent's peers, in lists by state. Connected peers are the live
// connections (PeerId); the other lists hold addresses (Peer): being dialled,
// in use (connected or being connected), known and free to dial, banned, and
// busy (the last dial failed). Engine loop only, except the two counts.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace Kelvane::Client {

class Peer;
class PeerId;

class PeerManager {
public:
    std::vector<std::shared_ptr<PeerId>> ConnectedPeers;
    std::vector<std::shared_ptr<Peer>> ConnectingToPeers;
    std::vector<std::shared_ptr<Peer>> ActivePeers;
    std::vector<std::shared_ptr<Peer>> AvailablePeers; // the dial candidates, front first
    std::vector<std::shared_ptr<Peer>> BannedPeers;
    std::vector<std::shared_ptr<Peer>> BusyPeers;

    // Available, then active, banned and busy peers (not the connected ones,
    // not those being dialled).
    std::vector<std::shared_ptr<Peer>> AllPeers() const;
    // Whether a peer of AllPeers equals it (Peer equality, not identity).
    bool Contains(const Peer& peer) const;
    // Whether the peer's address is banned (Peer equality, as Contains).
    bool IsBanned(const Peer& peer) const;
    // Empties the lists of known peers: every list but the connected, the
    // being-dialled and the banned ones (a torrent that stops forgets what it
    // learnt, but an address shut out stays so for the torrent's life).
    void ClearKnownPeers();
    // Moves the busy peers whose back-off has passed (and that may still be
    // dialled) to the end of the available peers.
    void OfferDueRetries(std::chrono::steady_clock::time_point now);

    // Active peers that are (not) seeders. Any thread: counted on the engine
    // loop, which a caller elsewhere waits for.
    int Seeds() const;
    int Leechers() const;
};

} // namespace Kelvane::Client
