/*
 * Keeps a tracker's last known state behind a mutex and tells listeners when an announce is over.
 * Getters hand out copies and setters replace values, each under its own short lock, so several
 * calls in a row are not one atomic update. HTTPTracker fills the fields first and then calls
 * RaiseAnnounceComplete, so handlers can read the new state.
 */
#include "engine/client/tracker/Tracker.hpp"

#include "platform/LogFailure.hpp"

namespace Kelvane::Client::Tracker {

// Returning by value matters for the strings: a reference would be read after the lock is
// released, while another thread may be assigning the field.
#define HALVORN_TRACKER_FIELD(Type, Name, member)                                                            \
    Type Tracker::Name() const {                                                                             \
        std::lock_guard lock(mutex_);                                                                        \
        return member;                                                                                       \
    }                                                                                                        \
    void Tracker::Set##Name(Type value) {                                                                    \
        std::lock_guard lock(mutex_);                                                                        \
        member = std::move(value);                                                                           \
    }

HALVORN_TRACKER_FIELD(std::int32_t, Complete, complete_)
HALVORN_TRACKER_FIELD(std::int32_t, Downloaded, downloaded_)
HALVORN_TRACKER_FIELD(std::int32_t, Incomplete, incomplete_)
HALVORN_TRACKER_FIELD(std::string, FailureReason, failureReason_)
HALVORN_TRACKER_FIELD(std::string, WarningMessage, warningMessage_)
HALVORN_TRACKER_FIELD(std::chrono::seconds, MinUpdateInterval, minUpdateInterval_)
HALVORN_TRACKER_FIELD(std::chrono::seconds, UpdateInterval, updateInterval_)
HALVORN_TRACKER_FIELD(TrackerState, Status, status_)

#undef HALVORN_TRACKER_FIELD

std::optional<std::chrono::system_clock::time_point> Tracker::LastUpdated() const {
    // Written out by hand because the getter returns an optional and the setter takes a plain
    // time, while the macro has one Type for both.
    std::lock_guard lock(mutex_);
    return lastUpdated_;
}

void Tracker::SetLastUpdated(std::chrono::system_clock::time_point value) {
    std::lock_guard lock(mutex_);
    lastUpdated_ = value;
}

void Tracker::RaiseAnnounceComplete(std::shared_ptr<AnnounceTicket> ticket, bool successful,
                                    std::vector<std::shared_ptr<Peer>> peers) {
    // A throwing handler is logged and goes no further, so it cannot break out into the HTTP
    // callback. The arguments are built inside the try as well: a null ticket is logged and no
    // event is raised.
    try {
        AnnounceComplete.Raise(
            AnnounceResponseEventArgs(shared_from_this(), std::move(ticket), successful, std::move(peers)));
    } catch (...) {
        Platform::LogCurrentFailure("Tracker.AnnounceComplete handler failed: ");
    }
}

} // namespace Kelvane::Client::Tracker
