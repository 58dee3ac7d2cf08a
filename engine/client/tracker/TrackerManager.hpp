// A torrent's trackers: every URL of every tier in one list (tier order, then
// the tier's own order), one of them in use (the primary tracker), announces
// to it, the peers it returns handed to the torrent, and failover to the next
// tracker when an announce fails.
//
// Failover goes once round the list per announce: each tracker is tried at
// most once, and when the chain comes back to the tracker it began at, the
// announce ends (its task completes) and NextUpdate, counted from the last
// send with the tracker's minimum interval, schedules the next try. Only the
// announces of the tracker in use move that schedule: the extra announces to
// trackers that never answered do not.
//
// Threads. Announces start on the engine loop (called elsewhere, they are
// queued there); tracker completions arrive on the I/O pool and are queued on
// the engine loop before the torrent is touched. The reads (PrimaryTracker,
// NextUpdate, ...) may come from any thread. SetPrimaryTracker blocks the
// calling thread and must not be called on the engine loop.
#pragma once

#include "engine/client/tracker/ITrackerManager.hpp"
#include "engine/client/tracker/ITrackerOwner.hpp"
#include "engine/client/tracker/Tracker.hpp"
#include "engine/common/InfoHash.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Kelvane::Client::Tracker {

class TrackerManager final : public ITrackerManager, public std::enable_shared_from_this<TrackerManager> {
public:
    using Clock = std::chrono::steady_clock;

    // How long SetPrimaryTracker waits for the old tracker's Stopped.
    static constexpr std::chrono::milliseconds SetPrimaryTimeout{5000};
    // Peers taken from one answer; a tracker may send more, we use these.
    static constexpr std::size_t MaxPeersPerAnnounce = 1000;

    // URLs that do not parse, or whose scheme no tracker kind serves, are
    // logged and left out.
    static std::shared_ptr<TrackerManager> Create(std::weak_ptr<ITrackerOwner> owner,
                                                  const Common::InfoHash& infoHash,
                                                  const Common::RawTrackerTierList& announceTiers);
    ~TrackerManager() override;

    std::optional<TrackerState> PrimaryTrackerStatus() const override;
    // None without a primary tracker; else LastUpdated plus its
    // UpdateInterval after a success, its MinUpdateInterval after a failure.
    std::optional<Clock::time_point> NextUpdate() const override;

    // To the primary tracker with failover. Started also sends None to every
    // other tracker that never answered. Without a tracker: a completed task.
    Platform::Task<> Announce(TorrentEvent clientEvent) override;
    // The core: one announce to the tracker; the handle completes when it,
    // and the failover it caused, is over.
    Platform::Task<> Announce(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker,
                              TorrentEvent clientEvent, bool trySubsequent,
                              Platform::TaskCompletionSource<> waitHandle);
    // The trackers page: this tracker only, no failover. Null: ArgumentNullException "tracker".
    Platform::Task<> Announce(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker,
                              TorrentEvent clientEvent);
    // The trackers page: the primary, Started when it never answered, else None.
    Platform::Task<> Announce();
    // Stopped to the old primary (waiting for it up to SetPrimaryTimeout),
    // then Started to the new one. False when the Stopped did not end in time.
    bool SetPrimaryTracker(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker);

    // Of the list: the one after the failed tracker, wrapping round; (false,
    // failed) for a list of one tracker or none.
    std::pair<bool, std::shared_ptr<Kelvane::Client::Tracker::Tracker>>
    GetNextTracker(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker) const;

    const std::vector<std::shared_ptr<Kelvane::Client::Tracker::Tracker>>& Trackers() const {
        return trackers_;
    }
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> PrimaryTracker() const;
    bool LastAnnounceSucceeded() const;
    // When the last announce of the schedule was sent (min before the first).
    Clock::time_point LastUpdated() const;

private:
    TrackerManager(std::weak_ptr<ITrackerOwner> owner, const Common::InfoHash& infoHash);
    void AnnounceOnLoop(const std::shared_ptr<AnnounceTicket>& ticket);
    void OnAnnounceComplete(const AnnounceResponseEventArgs& args);
    void Completed(const std::shared_ptr<AnnounceTicket>& ticket, bool successful,
                   std::vector<std::shared_ptr<Peer>> peers);

    std::weak_ptr<ITrackerOwner> owner_;
    Common::InfoHash infoHash_;
    std::vector<std::shared_ptr<Kelvane::Client::Tracker::Tracker>> trackers_; // fixed after Create
    std::vector<Platform::Event<const AnnounceResponseEventArgs&>::Token> tokens_;

    mutable std::mutex mutex_; // guards the three below
    std::shared_ptr<Kelvane::Client::Tracker::Tracker> primary_;
    bool lastAnnounceSucceeded_ = false;
    Clock::time_point lastUpdated_ = Clock::time_point::min();
};

} // namespace Kelvane::Client::Tracker
