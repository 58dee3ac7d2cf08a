// Peers a tracker delivered for a torrent (TorrentManager::PeersFound).
#pragma once

#include "engine/client/TorrentEventArgs.hpp"

#include <memory>
#include <utility>

namespace Kelvane::Client::Tracker {

class Tracker;

// Adds the delivering tracker to the peer counts of the base. The arguments share ownership of it,
// so a handler that keeps them keeps the tracker alive too.
class TrackerPeersAddedEventArgs : public PeersAddedEventArgs {
public:
    // A null tracker is an ArgumentNullException "tracker".
    TrackerPeersAddedEventArgs(std::shared_ptr<Kelvane::Client::TorrentManager> manager, int newPeers,
                               int existingPeers, std::shared_ptr<Kelvane::Client::Tracker::Tracker> tracker)
        : PeersAddedEventArgs(std::move(manager), newPeers, existingPeers), tracker_(std::move(tracker)) {
        // Tests the member, not the parameter, which is already moved from and would be null here
        // even for a valid tracker.
        if (!tracker_)
            throw Platform::ArgumentNullException("tracker");
    }

    const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& Tracker() const { return tracker_; }

private:
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> tracker_;
};

} // namespace Kelvane::Client::Tracker
