// A torrent held still: connections stay open, but its tick does nothing (no
// Have messages, pipeline sizing, choke review, keep-alives, dead-peer checks
// or tracker announces) and its rate limiters refuse every transfer, so
// receives and sends wait. Messages already received are handled as usual.
// Entered from Downloading or Seeding; Start goes back to DownloadMode.
#pragma once

#include "engine/client/modes/Mode.hpp"

namespace Kelvane::Client {

class PausedMode : public Mode {
public:
    explicit PausedMode(std::weak_ptr<TorrentManager> manager) : Mode(std::move(manager)) {}

    Common::TorrentState State() const override { return Common::TorrentState::Paused; }
    void Tick(int) override {}
};

} // namespace Kelvane::Client
