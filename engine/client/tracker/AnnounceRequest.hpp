// What one announce tells a tracker, built afresh by the TrackerManager for
// each announce from the torrent's counters and the engine's settings.
#pragma once

#include "engine/client/tracker/TorrentEvent.hpp"
#include "engine/common/InfoHash.hpp"
#include "platform/IPAddress.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace Kelvane::Client::Tracker {

struct AnnounceRequest {
    std::int64_t BytesDownloaded = 0;
    std::int64_t BytesLeft = 0;
    std::int64_t BytesUploaded = 0;
    TorrentEvent ClientEvent = TorrentEvent::None;
    Common::InfoHash InfoHash;
    // Dotted text; none to let the tracker take the sender's address.
    std::optional<std::string> ReportedAddress;
    std::string ClientPeerId;
    std::int32_t Port = 0;
    bool RequireEncryption = false;
    bool SupportsEncryption = false;
    // Where the request leaves from: the engine's listen address, so that a
    // tracker sees the address peers can reach (Any: the system chooses).
    Platform::IPAddress LocalAddress = Platform::IPAddress::Any;
};

} // namespace Kelvane::Client::Tracker
