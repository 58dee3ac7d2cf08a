// The torrent as its trackers see it: whether it may announce, what an
// announce tells the tracker, and where the peers a tracker returns go.
// TorrentManager implements it; the tracker library sits below the torrent
// and reaches it only through this interface. Called on the engine loop.
#pragma once

#include "engine/client/tracker/AnnounceRequest.hpp"
#include "engine/client/tracker/TorrentEvent.hpp"

#include <memory>
#include <vector>

namespace Kelvane::Client {
class Peer;
}

namespace Kelvane::Client::Tracker {

class Tracker;

class ITrackerOwner {
public:
    virtual ~ITrackerOwner() = default;

    // Registered with an engine: without one nothing is announced.
    virtual bool CanAnnounce() const = 0;
    // The counters, our peer id and port, the encryption we offer.
    virtual AnnounceRequest CreateAnnounceRequest(TorrentEvent clientEvent) const = 0;
    // A successful announce's peers: the busy peers are forgotten, the new
    // ones added, and PeersFound raised with how many came.
    virtual void TrackerPeersReceived(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker,
                                      std::vector<std::shared_ptr<Peer>> peers) = 0;

protected:
    ITrackerOwner() = default;
    ITrackerOwner(const ITrackerOwner&) = default;
    ITrackerOwner& operator=(const ITrackerOwner&) = default;
};

} // namespace Kelvane::Client::Tracker
