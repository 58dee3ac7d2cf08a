#include "engine/client/modes/DownloadMode.hpp"

#include "engine/client/ClientEngine.hpp"
#include "engine/client/TorrentManager.hpp"
#include "engine/client/disk/DiskManager.hpp"
#include "engine/client/peers/Peer.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/tracker/ITrackerManager.hpp"

namespace Kelvane::Client {

using Common::TorrentState;

DownloadMode::DownloadMode(std::weak_ptr<TorrentManager> manager)
    : Mode(std::move(manager)), state_(TorrentState::Downloading) {
    if (auto owner = Manager(); owner && owner->Complete())
        state_ = TorrentState::Seeding;
}

bool DownloadMode::ShouldConnect(const std::shared_ptr<Peer>& peer) {
    auto manager = Manager();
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
        state_ = TorrentState::Seeding;
        manager->RaiseTorrentStateChanged(TorrentState::Downloading, TorrentState::Seeding);
        // The empty files no block reached (at the torrent's ends, say) are made now.
        if (auto engine = manager->Engine(); engine && engine->DiskManager())
            engine->DiskManager()->CompleteFiles(manager);
        if (const auto& tracker = manager->TrackerManager(); tracker && tracker->PrimaryTrackerStatus())
            tracker->Announce(Tracker::TorrentEvent::Completed);
    }
    const auto peers = manager->Peers().ConnectedPeers;
    for (const auto& id : peers)
        if (!ShouldConnect(id->Peer))
            CloseConnection(id);
    Mode::Tick(counter);
}

} // namespace Kelvane::Client
