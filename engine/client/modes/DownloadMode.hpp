// The mode of a running torrent: Downloading until every wanted piece is
// present, then Seeding (the switch happens at a tick, raises the state change
// and announces Completed; it never goes back within one mode object). Once
// complete it neither dials nor keeps seeders: they have nothing for us. A
// seeder already connected hears our last Haves before we close: one in
// initial seeding counts on them to learn that its pieces have spread.
#pragma once

#include "engine/client/modes/Mode.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace Kelvane::Client {

class DownloadMode : public Mode {
public:
    explicit DownloadMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return state_; }
    // False for a known seeder once the torrent (with metadata) is complete.
    bool ShouldConnect(const std::shared_ptr<Peer>& peer) override;
    // Closes a refused peer's connection; the opening bundle is queued either way.
    void HandlePeerConnected(const std::shared_ptr<PeerId>& id, Direction direction) override;
    // Completion check, the Haves of finished pieces sent, refused peers
    // closed once their sends are out, then the base upkeep.
    void Tick(int counter) override;

    // How long a refused peer's close waits for its queued messages to go out.
    static constexpr std::chrono::seconds CloseDrainTimeout{10};

private:
    // Closes the connection once nothing is queued or being sent to the peer,
    // or when it has waited CloseDrainTimeout.
    void CloseWhenSent(const std::shared_ptr<PeerId>& id);

    Common::TorrentState state_;
    // Refused peers whose close waits for their sends, and since when.
    std::vector<std::pair<std::weak_ptr<PeerId>, std::chrono::steady_clock::time_point>> closing_;
};

} // namespace Kelvane::Client
