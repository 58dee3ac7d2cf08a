// The outcome of one announce, raised once per announce by every tracker
// kind: whether the tracker's answer was accepted, the ticket the announce
// was made with, and the peers it gave.
#pragma once

#include "engine/client/tracker/AnnounceTicket.hpp"
#include "platform/Exceptions.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace Kelvane::Client {
class Peer;
}

namespace Kelvane::Client::Tracker {

class Tracker;

class TrackerResponseEventArgs {
public:
    // A null tracker is an ArgumentNullException "tracker"; a null ticket an
    // ArgumentException naming "state".
    TrackerResponseEventArgs(std::shared_ptr<Kelvane::Client::Tracker::Tracker> tracker,
                             std::shared_ptr<AnnounceTicket> state, bool successful)
        : tracker_(std::move(tracker)), state_(std::move(state)), successful_(successful) {
        if (!tracker_)
            throw Platform::ArgumentNullException("tracker");
        if (!state_)
            throw Platform::ArgumentException(
                "The state object must be the same object as in the call to Announce", "state");
    }
    virtual ~TrackerResponseEventArgs() = default;

    bool Successful() const { return successful_; }
    const std::shared_ptr<AnnounceTicket>& State() const { return state_; }
    const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& Tracker() const { return tracker_; }

private:
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> tracker_;
    std::shared_ptr<AnnounceTicket> state_;
    bool successful_;
};

class AnnounceResponseEventArgs : public TrackerResponseEventArgs {
public:
    AnnounceResponseEventArgs(std::shared_ptr<Kelvane::Client::Tracker::Tracker> tracker,
                              std::shared_ptr<AnnounceTicket> state, bool successful,
                              std::vector<std::shared_ptr<Peer>> peers = {})
        : TrackerResponseEventArgs(std::move(tracker), std::move(state), successful),
          peers_(std::move(peers)) {}

    const std::vector<std::shared_ptr<Peer>>& Peers() const { return peers_; }

private:
    std::vector<std::shared_ptr<Peer>> peers_;
};

} // namespace Kelvane::Client::Tracker
