// What a torrent is doing: the state of its current mode, as the app shows it
// and as the engine's own decisions read it (who may connect, what a tick does).
#pragma once

#include <cstdint>
#include <string_view>

namespace Kelvane::Common {

enum class TorrentState : std::int32_t {
    Stopped = 0,
    Paused = 1,
    Downloading = 2,
    Seeding = 3,
    Hashing = 4,
    Stopping = 5,
    Error = 6,
    Metadata = 7,
};

// The member's name, as error texts show it ("... State is: Downloading").
constexpr std::string_view ToString(TorrentState state) {
    switch (state) {
    case TorrentState::Stopped:
        return "Stopped";
    case TorrentState::Paused:
        return "Paused";
    case TorrentState::Downloading:
        return "Downloading";
    case TorrentState::Seeding:
        return "Seeding";
    case TorrentState::Hashing:
        return "Hashing";
    case TorrentState::Stopping:
        return "Stopping";
    case TorrentState::Error:
        return "Error";
    case TorrentState::Metadata:
        return "Metadata";
    }
    return "Unknown";
}

} // namespace Kelvane::Common
