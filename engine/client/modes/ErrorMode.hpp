// A torrent after a disk failure (TorrentManager::Error holds the cause): its
// connections are closed and kept closed, nothing is transferred, and no peer
// may attach. Only Stop leaves it, straight to StoppedMode.
#pragma once

#include "engine/client/modes/Mode.hpp"

namespace Kelvane::Client {

class ErrorMode : public Mode {
public:
    // Closes every connection of the torrent.
    explicit ErrorMode(std::weak_ptr<TorrentManager> manager);

    Common::TorrentState State() const override { return Common::TorrentState::Error; }
    // The torrent's monitor back to zero; any connection left is closed again.
    void Tick(int counter) override;
};

} // namespace Kelvane::Client
