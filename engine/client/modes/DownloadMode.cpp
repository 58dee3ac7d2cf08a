/*
 * Moves a torrent from downloading to seeding and lets go of seeders once it is complete. Each
 * Tick first checks for completion, then queues outstanding Haves, then asks CloseWhenSent about
 * every refused peer, and last runs the base upkeep. A close may take several ticks, with closing_
 * remembering when the wait began.
 */
#include "engine/client/modes/DownloadMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"

#include <algorithm>

namespace Kelvane::Client {

using Common::TorrentState;

DownloadMode::DownloadMode(std::weak_ptr<TorrentManager> manager)
    : Mode(std::move(manager)), state_(TorrentState::Downloading) {
    // A torrent already complete starts as Seeding, so Tick neither raises the state change nor
    // announces Completed for it.
    if (auto owner = Manager(); owner && owner->Complete())
        state_ = TorrentState::Seeding;
}

bool DownloadMode::ShouldConnect(const std::shared_ptr<Peer>& peer) {
    auto manager = Manager();
    // An unknown peer, or a torrent still without metadata, is not refused.
    return !(peer && peer->IsSeeder && manager && manager->Torrent() && manager->Complete());
}

void DownloadMode::HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) {
    if (!ShouldConnect(id->Peer))
        CloseConnection(id);
    Mode::HandlePeerConnected(id, direction);
}

void DownloadMode::Tick(int counter) {
    auto manager = Manager();
    if (!manager)
        return;
    auto self = shared_from_this();
    if (state_ == TorrentState::Downloading && manager->Complete()) {
        // Set before the event is raised, so handlers that read State see Seeding and the switch
        // happens only once.
        state_ = TorrentState::Seeding;
        manager->RaiseTorrentStateChanged(TorrentState::Downloading, TorrentState::Seeding);
        // The empty files no block reached (at the torrent's ends, say) are made now.
        if (auto engine = manager->Engine(); engine && engine->DiskManager())
            engine->DiskManager()->CompleteFiles(manager);
        if (const auto& tracker = manager->TrackerManager(); tracker && tracker->PrimaryTrackerStatus())
            tracker->Announce(Tracker::TorrentEvent::Completed);
    }
    const auto peers = manager->Peers().ConnectedPeers;
    std::vector<std::shared_ptr<PeerId>> refused;
    for (const auto& id : peers)
        if (id->Connection && !ShouldConnect(id->Peer))
            refused.push_back(id);
    // The pieces that just completed the torrent are announced before the
    // seeders go: a seeder in initial seeding learns from these Haves that
    // its pieces are out, and would never hear them otherwise.
    if (!refused.empty() && !manager->FinishedPieces().empty())
        SendHaveMessagesToAll();
    for (const auto& id : refused)
        CloseWhenSent(id);
    Mode::Tick(counter);
}

void DownloadMode::CloseWhenSent(const std::shared_ptr<PeerId>& id) {
    const auto now = std::chrono::steady_clock::now();
    // Entries of peers that no longer exist are dropped here, or they would pile up.
    std::erase_if(closing_, [](const auto& entry) { return entry.first.expired(); });
    auto it = std::find_if(closing_.begin(), closing_.end(),
                           [&](const auto& entry) { return entry.first.lock() == id; });
    const bool drained = id->SendQueue.empty() && !id->ProcessingQueue();
    // A peer first seen with unsent messages at 0 s is closed at the first tick that finds it
    // drained, or from 10 s on regardless.
    if (drained || (it != closing_.end() && now - it->second >= CloseDrainTimeout)) {
        if (it != closing_.end())
            closing_.erase(it);
        CloseConnection(id);
        return;
    }
    // Added only once, so later ticks do not restart the wait.
    if (it == closing_.end())
        closing_.emplace_back(id, now);
}

} // namespace Kelvane::Client
