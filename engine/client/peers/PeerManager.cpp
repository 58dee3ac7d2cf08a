/*
 * Merges, searches and counts a torrent's peer lists, and feeds peers whose dial failed back to
 * the dial candidates. Nothing here locks, so the lists stay consistent only because the work runs
 * on the engine loop.
 */
#include "engine/client/peers/PeerManager.hpp"

#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/MainLoop.hpp"

#include <algorithm>

namespace Kelvane::Client {

namespace {

// Reads the flag stored on the Peer, not a connection's bit field; null entries count for neither
// side.
int CountActive(const PeerManager& peers, bool seeders) {
    int count = 0;
    for (const auto& peer : peers.ActivePeers)
        if (peer && peer->IsSeeder == seeders)
            ++count;
    return count;
}

} // namespace

std::vector<std::shared_ptr<Peer>> PeerManager::AllPeers() const {
    std::vector<std::shared_ptr<Peer>> result;
    result.reserve(AvailablePeers.size() + ActivePeers.size() + BannedPeers.size() + BusyPeers.size());
    // Pointers to the lists, so that the loop copies no vector.
    for (const auto* list : {&AvailablePeers, &ActivePeers, &BannedPeers, &BusyPeers})
        result.insert(result.end(), list->begin(), list->end());
    return result;
}

bool PeerManager::Contains(const Peer& peer) const {
    for (const auto* list : {&AvailablePeers, &ActivePeers, &BannedPeers, &BusyPeers})
        for (const auto& entry : *list)
            if (entry && peer.Equals(*entry))
                return true;
    return false;
}

bool PeerManager::IsBanned(const Peer& peer) const {
    for (const auto& entry : BannedPeers)
        if (entry && peer.Equals(*entry))
            return true;
    return false;
}

void PeerManager::ClearKnownPeers() {
    ActivePeers.clear();
    AvailablePeers.clear();
    BusyPeers.clear();
}

void PeerManager::OfferDueRetries(std::chrono::steady_clock::time_point now) {
    // The predicate also does the move: true erases the busy entry after its peer was appended. A
    // peer with 10 failures in a row never falls due and stays busy.
    std::erase_if(BusyPeers, [&](const std::shared_ptr<Peer>& peer) {
        if (!peer || !peer->RetryDue(now))
            return false;
        // An equal candidate may be another object, such as the same host on another port when
        // both ids are empty; the busy entry is then dropped, not listed twice.
        const bool known = std::any_of(AvailablePeers.begin(), AvailablePeers.end(),
                                       [&](const auto& entry) { return entry && entry->Equals(*peer); });
        if (!known)
            AvailablePeers.push_back(peer);
        return true;
    });
}

int PeerManager::Seeds() const {
    return MainLoop::EngineLoop().QueueWaitJob([this] { return CountActive(*this, true); });
}

int PeerManager::Leechers() const {
    return MainLoop::EngineLoop().QueueWaitJob([this] { return CountActive(*this, false); });
}

} // namespace Kelvane::Client
