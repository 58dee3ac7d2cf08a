// A torrent's trackers as the engine uses them until the HTTP and UDP trackers
// exist: the announce URLs of every tier in failover order, the first one in
// use, and a record of every announce the torrent made, which is sent nowhere.
// It answers like a tracker that was never reached (status Unknown), so the
// torrent's life cycle (Started, the regular re-announce, Completed) runs as
// it will with real trackers. Torrents get one when they have announce URLs
// and no factory is installed (Tracker::SetTrackerManagerFactory).
//
// Announce is called on the engine loop; the record may be read from any thread.
#pragma once

#include "engine/client/tracker/ITrackerManager.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Kelvane::Client::Tracker {

class TrackerManager final : public ITrackerManager {
public:
    using Clock = std::chrono::steady_clock;
    // A tracker's regular interval while it has told us none.
    static constexpr std::chrono::minutes UpdateInterval{30};

    struct AnnounceRecord {
        std::string Url;
        TorrentEvent Event;
        Clock::time_point When;
    };

    TrackerManager(std::weak_ptr<Kelvane::Client::TorrentManager> owner,
                   const Common::RawTrackerTierList& announceTiers);

    // Unknown while there is a tracker; none without.
    std::optional<TrackerState> PrimaryTrackerStatus() const override;
    // The last announce plus UpdateInterval (long past before the first).
    std::optional<Clock::time_point> NextUpdate() const override;
    // Recorded for the tracker in use; nothing for a torrent without tracker or
    // engine. Completes at once.
    Platform::Task<> Announce(TorrentEvent clientEvent) override;

    // Every announce URL of every tier, in order.
    const std::vector<std::string>& Trackers() const { return trackers_; }
    std::vector<AnnounceRecord> Announces() const;

private:
    std::weak_ptr<Kelvane::Client::TorrentManager> owner_;
    std::vector<std::string> trackers_;
    mutable std::mutex mutex_; // guards the two below
    Clock::time_point lastUpdated_ = Clock::time_point::min();
    std::vector<AnnounceRecord> announces_;
};

} // namespace Kelvane::Client::Tracker
