// The base of the tracker kinds (HTTPTracker, UdpTracker): the announce
// address and what the trackers page shows of it (status, intervals, counts,
// failure and warning texts). Announce starts an announce and returns; its
// outcome comes only through AnnounceComplete, raised exactly once per call,
// on whatever thread the kind finishes on (an I/O pool thread).
//
// The fields are written by the kind's completions and read by the engine
// loop and the app, so they sit behind a lock and are read as copies.
#pragma once

#include "engine/client/tracker/AnnounceRequest.hpp"
#include "engine/client/tracker/AnnounceResponseEventArgs.hpp"
#include "engine/client/tracker/TrackerState.hpp"
#include "platform/Event.hpp"
#include "platform/Uri.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Kelvane::Client::Tracker {

class Tracker : public std::enable_shared_from_this<Tracker> {
public:
    using Clock = std::chrono::steady_clock;

    // Intervals a tracker may not shorten: below this an interval counts as
    // this, so a tracker that answers "0" cannot make us announce every tick.
    static constexpr std::chrono::seconds ShortestInterval{60};

    virtual ~Tracker() = default;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    Platform::Event<const AnnounceResponseEventArgs&> AnnounceComplete;

    // Starts the announce; never throws for a tracker failure (those come
    // back through AnnounceComplete). A null ticket is an ArgumentException.
    virtual void Announce(const AnnounceRequest& request, std::shared_ptr<AnnounceTicket> ticket) = 0;
    virtual std::string ToString() const { return uri_.ToString(); }

    const Platform::Uri& Uri() const { return uri_; }
    std::int32_t Complete() const;
    std::int32_t Downloaded() const;
    std::int32_t Incomplete() const;
    std::string FailureReason() const;
    std::string WarningMessage() const;
    std::chrono::seconds MinUpdateInterval() const;
    std::chrono::seconds UpdateInterval() const;
    TrackerState Status() const;
    // When the tracker last handled an answer; none before the first.
    std::optional<std::chrono::system_clock::time_point> LastUpdated() const;

protected:
    explicit Tracker(Platform::Uri uri) : uri_(std::move(uri)) {}

    void SetComplete(std::int32_t value);
    void SetDownloaded(std::int32_t value);
    void SetIncomplete(std::int32_t value);
    void SetFailureReason(std::string value);
    void SetWarningMessage(std::string value);
    void SetMinUpdateInterval(std::chrono::seconds value);
    void SetUpdateInterval(std::chrono::seconds value);
    void SetStatus(TrackerState value);
    void SetLastUpdated(std::chrono::system_clock::time_point value);

    // Raises AnnounceComplete; a handler's failure is logged, never thrown
    // into the kind's completion.
    void RaiseAnnounceComplete(std::shared_ptr<AnnounceTicket> ticket, bool successful,
                               std::vector<std::shared_ptr<Peer>> peers = {});

private:
    const Platform::Uri uri_;
    mutable std::mutex mutex_;
    std::int32_t complete_ = 0;
    std::int32_t downloaded_ = 0;
    std::int32_t incomplete_ = 0;
    std::string failureReason_;
    std::string warningMessage_;
    std::chrono::seconds minUpdateInterval_{std::chrono::minutes(3)};
    std::chrono::seconds updateInterval_{std::chrono::minutes(30)};
    TrackerState status_ = TrackerState::Unknown;
    std::optional<std::chrono::system_clock::time_point> lastUpdated_;
};

} // namespace Kelvane::Client::Tracker
