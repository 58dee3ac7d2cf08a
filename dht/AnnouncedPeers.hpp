// The peers announced to this node, per info hash: one entry per announcing
// endpoint (a repeated announce refreshes it), each kept 30 minutes. Both the
// number of info hashes and the peers per hash are capped, so strangers
// cannot grow it without bound: a new hash is refused while the table is
// full of live ones, and a full hash drops its oldest peer. Used on the
// "DhtLoop".
#pragma once

#include "dht/NodeId.hpp"
#include "platform/IPEndPoint.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace Kelvane::Dht {

class AnnouncedPeers {
public:
    using Clock = std::chrono::steady_clock;
    using CompactPeer = std::array<std::uint8_t, 6>;

    static constexpr std::size_t MaxTorrents = 2000;
    static constexpr std::size_t MaxPeersPerTorrent = 500;
    static constexpr auto Lifetime = std::chrono::minutes(30);

    // False when the hash is new and the table is full.
    bool Add(const NodeId& infoHash, const Platform::IPEndPoint& peer, Clock::time_point now = Clock::now());
    // Up to max live peers, chosen at random when there are more; none when
    // the hash has no live peer.
    std::optional<std::vector<CompactPeer>> GetPeers(const NodeId& infoHash, std::size_t max,
                                                     Clock::time_point now = Clock::now());
    // Drops what has expired.
    void Purge(Clock::time_point now = Clock::now());

    std::size_t TorrentCount() const { return torrents_.size(); }
    std::size_t PeerCount() const;

private:
    struct Entry {
        CompactPeer Peer;
        Clock::time_point Expires;
    };

    std::unordered_map<NodeId, std::vector<Entry>> torrents_;
    std::mt19937 random_{std::random_device{}()};
};

} // namespace Kelvane::Dht
