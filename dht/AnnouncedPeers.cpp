/*
 * Keeps announced endpoints in six-byte compact form, grouped by info hash, and hands them out
 * again on request. Expiry is lazy: GetPeers cleans only the hash it reads, while Purge sweeps the
 * whole table and is also Add's way to make room. These three take the time as a parameter, so one
 * call judges its entries by a single instant.
 */
#include "dht/AnnouncedPeers.hpp"

#include "dht/Node.hpp"

#include <algorithm>
#include <numeric>

namespace Kelvane::Dht {

bool AnnouncedPeers::Add(const NodeId& infoHash, const Platform::IPEndPoint& peer, Clock::time_point now) {
    CompactPeer compact;
    Node::WriteCompactEndpoint(peer, compact.data());
    auto it = torrents_.find(infoHash);
    if (it == torrents_.end()) {
        // At 2000 hashes a new one first sweeps out expired entries and is refused only if no slot
        // comes free.
        if (torrents_.size() >= MaxTorrents)
            Purge(now);
        if (torrents_.size() >= MaxTorrents)
            return false;
        it = torrents_.emplace(infoHash, std::vector<Entry>{}).first;
    }
    auto& entries = it->second;
    const auto expires = now + Lifetime;
    for (auto& entry : entries) {
        // Renewing in place means a repeated announce to a full hash evicts nobody.
        if (entry.Peer == compact) {
            entry.Expires = expires;
            return true;
        }
    }
    if (entries.size() >= MaxPeersPerTorrent) {
        auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.Expires < b.Expires; });
        entries.erase(oldest);
    }
    entries.push_back(Entry{compact, expires});
    return true;
}

std::optional<std::vector<AnnouncedPeers::CompactPeer>>
AnnouncedPeers::GetPeers(const NodeId& infoHash, std::size_t max, Clock::time_point now) {
    auto it = torrents_.find(infoHash);
    if (it == torrents_.end())
        return std::nullopt;
    auto& entries = it->second;
    // An entry expiring exactly at now is gone, and dead peers leave before the count is compared
    // with max.
    std::erase_if(entries, [now](const Entry& entry) { return entry.Expires <= now; });
    if (entries.empty()) {
        torrents_.erase(it);
        return std::nullopt;
    }
    std::vector<CompactPeer> peers;
    if (entries.size() <= max) {
        peers.reserve(entries.size());
        for (const auto& entry : entries)
            peers.push_back(entry.Peer);
        return peers;
    }
    // A random sample, so that every announced peer gets asked for in time.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    peers.reserve(max);
    for (std::size_t i = 0; i < max; ++i) {
        // A partial Fisher-Yates shuffle: slot i swaps with one drawn from i to the end, so no
        // peer repeats. For 500 entries and a max of 100 it makes 100 draws.
        std::uniform_int_distribution<std::size_t> pick(i, order.size() - 1);
        std::swap(order[i], order[pick(random_)]);
        peers.push_back(entries[order[i]].Peer);
    }
    return peers;
}

void AnnouncedPeers::Purge(Clock::time_point now) {
    for (auto it = torrents_.begin(); it != torrents_.end();) {
        std::erase_if(it->second, [now](const Entry& entry) { return entry.Expires <= now; });
        it = it->second.empty() ? torrents_.erase(it) : std::next(it);
    }
}

std::size_t AnnouncedPeers::PeerCount() const {
    std::size_t count = 0;
    for (const auto& [hash, entries] : torrents_)
        count += entries.size();
    return count;
}

} // namespace Kelvane::Dht
