// Everything one row of the torrent list shows, copied from a TorrentManager
// on the engine loop: the GUI thread never reads engine objects and never
// waits for the engine loop.
#pragma once

#include "engine/common/Priority.hpp"
#include "engine/common/TorrentState.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kelvane::Client {
class TorrentManager;
}

namespace Kelvane::GUI::Data {

struct TorrentItemSnapshot {
    struct File {
        Kelvane::Common::Priority Priority = Kelvane::Common::Priority::Normal;
        std::int64_t Length = 0;
        bool HasBitField = false;
        int TrueCount = 0;
        int BitLength = 0;
    };

    std::string Name; // the torrent's, else the magnet link's display name
    bool HasTorrent = false;
    Kelvane::Common::TorrentState State = Kelvane::Common::TorrentState::Stopped;
    std::optional<int> QueuedPriority;
    int TrueCount = 0;
    int BitLength = 0;
    std::int64_t Size = 0;
    bool HasFiles = false;
    std::vector<File> Files;
    std::int64_t DataReceived = 0;
    std::int64_t DataSent = 0;
    std::int64_t ProtocolSent = 0;
    int DownloadRate = 0; // data and protocol received per second
    int UploadRate = 0;
    bool HasPeers = false;
    int Seeds = 0;
    int Leechers = 0;
    int Available = 0;
    bool Complete = false; // every piece present

    // On the engine loop only.
    static TorrentItemSnapshot Take(Client::TorrentManager& manager);
};

} // namespace Kelvane::GUI::Data
