// A torrent at rest: nothing runs, no peer may attach (one that gets through
// is disconnected at once), and a hash check may start.
#pragma once

#include "engine/client/modes/Mode.hpp"

namespace Kelvane::Client {

class StoppedMode : public Mode {
public:
    explicit StoppedMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return Common::TorrentState::Stopped; }
    bool CanHashCheck() const override { return true; }
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    void Tick(int) override {}
};

} // namespace Kelvane::Client
