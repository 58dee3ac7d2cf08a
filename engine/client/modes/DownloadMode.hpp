// The mode of a running torrent: Downloading until every wanted piece is
// present, then Seeding (the switch happens at a tick, raises the state change
// and announces Completed; it never goes back within one mode object). Once
// complete it neither dials nor keeps seeders: they have nothing for us.
#pragma once

#include "engine/client/modes/Mode.hpp"

namespace Kelvane::Client {

class DownloadMode : public Mode {
public:
    explicit DownloadMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return state_; }
    // False for a known seeder once the torrent (with metadata) is complete.
    bool ShouldConnect(const std::shared_ptr<Peer>& peer) override;
    // Closes a refused peer's connection; the opening bundle is queued either way.
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    // Completion check, refused peers closed, then the base upkeep.
    void Tick(int counter) override;

private:
    Common::TorrentState state_;
};

} // namespace Kelvane::Client
