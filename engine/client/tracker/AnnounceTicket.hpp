// The state that travels with one announce and comes back with its outcome:
// the event, the tracker announced to, whether a failure moves on to the next
// tracker, and the handle that completes when the announce and any failover
// it caused are over.
#pragma once

#include "engine/client/tracker/TorrentEvent.hpp"
#include "platform/Task.hpp"

#include <memory>

namespace Kelvane::Client::Tracker {

class Tracker;

struct AnnounceTicket {
    TorrentEvent ClientEvent = TorrentEvent::None;
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> Tracker;
    bool TrySubsequent = false;
    Platform::TaskCompletionSource<> WaitHandle;

    // Where the failover began: coming back to it ends the round, so a list
    // whose trackers all fail is tried once per announce, not for ever.
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> Origin;
    // Announces to the tracker in use move the torrent's schedule; the extra
    // ones to trackers that never answered do not.
    bool UpdatesSchedule = true;
};

} // namespace Kelvane::Client::Tracker
