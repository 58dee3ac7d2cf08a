/*
 * Keeps a torrent announced to its trackers and turns their answers into peers for the owner. An
 * announce travels as a ticket: the Announce overloads build it, AnnounceOnLoop sends it, the
 * tracker's event brings it back through OnAnnounceComplete, and Completed either ends it or sends
 * a copy to the next tracker. The ticket's WaitHandle backs the task the caller holds, so a path
 * that ends the announce has to complete it. trackers_ is read without a lock because it does not
 * change after Create; primary_ and the two schedule fields need mutex_.
 */
#include "engine/client/tracker/TrackerManager.hpp"

#include "engine/client/TorrentManager.hpp" // only to see it as an ITrackerOwner
#include "engine/client/peers/Peer.hpp"
#include "engine/client/runtime/Logger.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/client/tracker/TrackerRegistry.hpp"
#include "engine/common/RawTrackerTierList.hpp"
#include "platform/LogFailure.hpp"

#include <algorithm>

namespace Kelvane::Client::Tracker {

namespace {

std::shared_ptr<Kelvane::Client::Tracker::Tracker> CreateTracker(const std::string& url) {
    const auto uri = Platform::Uri::TryCreate(url);
    if (!uri) {
        Logger::GetLogger().Info("TrackerManager - Invalid tracker Url specified: {0}", url);
        return nullptr;
    }
    auto tracker = TrackerRegistry::Create(*uri);
    if (!tracker)
        Logger::GetLogger().Info("Unsupported protocol {0}", uri->ToString());
    return tracker;
}

Platform::TaskCompletionSource<> Signalled() {
    Platform::TaskCompletionSource<> handle;
    handle.TrySetResult();
    return handle;
}

} // namespace

std::shared_ptr<TrackerManager> TrackerManager::Create(std::weak_ptr<ITrackerOwner> owner,
                                                       const Common::InfoHash& infoHash,
                                                       const Common::RawTrackerTierList& announceTiers) {
    std::shared_ptr<TrackerManager> manager(new TrackerManager(std::move(owner), infoHash));
    // Tiers {A, B} and {C} become the list A, B, C with A as primary; if A cannot be created, B
    // takes its place. If no URL gives a tracker, primary_ stays null and announces end at once.
    for (const auto& tier : announceTiers)
        for (const auto& url : tier)
            if (auto tracker = CreateTracker(url))
                manager->trackers_.push_back(std::move(tracker));
    // The handlers hold the manager weakly: a strong pointer would close a cycle from manager to
    // tracker to event handler and back, and neither would be freed. This is also why subscribing
    // waits until the shared_ptr exists instead of happening in the constructor.
    std::weak_ptr<TrackerManager> weak = manager;
    for (const auto& tracker : manager->trackers_)
        manager->tokens_.push_back(
            tracker->AnnounceComplete.Subscribe([weak](const AnnounceResponseEventArgs& args) {
                if (auto self = weak.lock())
                    self->OnAnnounceComplete(args);
            }));
    manager->primary_ = manager->trackers_.empty() ? nullptr : manager->trackers_.front();
    return manager;
}

TrackerManager::TrackerManager(std::weak_ptr<ITrackerOwner> owner, const Common::InfoHash& infoHash)
    : owner_(std::move(owner)), infoHash_(infoHash) {}

TrackerManager::~TrackerManager() {
    // Token i belongs to tracker i because Create pushes both in the same order. The double bound
    // covers a manager destroyed before each tracker had its token.
    for (std::size_t i = 0; i < tokens_.size() && i < trackers_.size(); ++i)
        trackers_[i]->AnnounceComplete.Unsubscribe(tokens_[i]);
}

std::shared_ptr<Kelvane::Client::Tracker::Tracker> TrackerManager::PrimaryTracker() const {
    std::lock_guard lock(mutex_);
    return primary_;
}

bool TrackerManager::LastAnnounceSucceeded() const {
    std::lock_guard lock(mutex_);
    return lastAnnounceSucceeded_;
}

TrackerManager::Clock::time_point TrackerManager::LastUpdated() const {
    std::lock_guard lock(mutex_);
    return lastUpdated_;
}

std::optional<TrackerState> TrackerManager::PrimaryTrackerStatus() const {
    const auto primary = PrimaryTracker();
    if (!primary)
        return std::nullopt;
    return primary->Status();
}

std::optional<TrackerManager::Clock::time_point> TrackerManager::NextUpdate() const {
    std::lock_guard lock(mutex_);
    if (!primary_)
        return std::nullopt;
    // Before the first send lastUpdated_ is the clock's minimum, so the result lies far in the
    // past and an announce is due immediately.
    return lastUpdated_ +
           (lastAnnounceSucceeded_ ? primary_->UpdateInterval() : primary_->MinUpdateInterval());
}

std::pair<bool, std::shared_ptr<Kelvane::Client::Tracker::Tracker>>
TrackerManager::GetNextTracker(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker) const {
    if (trackers_.size() <= 1)
        return {false, tracker};
    // With A, B, C in the list, A gives B and C wraps round to A. A tracker that is not in the
    // list also gives A.
    const auto found = std::find(trackers_.begin(), trackers_.end(), tracker);
    if (found == trackers_.end() || std::next(found) == trackers_.end())
        return {true, trackers_.front()};
    return {true, *std::next(found)};
}

Platform::Task<> TrackerManager::Announce(TorrentEvent clientEvent) {
    const auto primary = PrimaryTracker();
    if (!primary)
        return Platform::Task<>::Completed();
    if (clientEvent == TorrentEvent::Started) {
        // Trackers that never answered hear of us too, without failover: a
        // torrent is then known to all of them, not only to the first.
        for (const auto& tracker : trackers_)
            if (tracker != primary && !tracker->LastUpdated() && tracker->Status() == TrackerState::Unknown)
                Announce(tracker, TorrentEvent::None, false, Platform::TaskCompletionSource<>());
    }
    return Announce(primary, clientEvent, true, Platform::TaskCompletionSource<>());
}

Platform::Task<> TrackerManager::Announce(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker,
                                          TorrentEvent clientEvent) {
    if (!tracker)
        throw Platform::ArgumentNullException("tracker");
    return Announce(tracker, clientEvent, false, Platform::TaskCompletionSource<>());
}

Platform::Task<> TrackerManager::Announce() {
    const auto primary = PrimaryTracker();
    if (!primary)
        return Platform::Task<>::Completed();
    return Announce(primary->LastUpdated() ? TorrentEvent::None : TorrentEvent::Started);
}

Platform::Task<> TrackerManager::Announce(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker,
                                          TorrentEvent clientEvent, bool trySubsequent,
                                          Platform::TaskCompletionSource<> waitHandle) {
    auto ticket = std::make_shared<AnnounceTicket>();
    ticket->ClientEvent = clientEvent;
    ticket->Tracker = tracker;
    ticket->TrySubsequent = trySubsequent;
    ticket->WaitHandle = waitHandle;
    ticket->Origin = tracker;
    // Decided once, when the announce is made. Failover copies the flag, so a chain begun at the
    // primary keeps moving the schedule as it passes from tracker to tracker.
    ticket->UpdatesSchedule = tracker == PrimaryTracker();
    auto& loop = MainLoop::EngineLoop();
    if (loop.IsInLoop()) {
        AnnounceOnLoop(ticket);
    } else {
        auto self = shared_from_this();
        loop.QueueTask([self, ticket] { self->AnnounceOnLoop(ticket); });
    }
    return waitHandle.GetTask();
}

void TrackerManager::AnnounceOnLoop(const std::shared_ptr<AnnounceTicket>& ticket) {
    auto owner = owner_.lock();
    if (!owner || !owner->CanAnnounce() || !ticket->Tracker) {
        // Nothing will be sent, but the task still has to end or its holder would wait for ever.
        ticket->WaitHandle.TrySetResult();
        return;
    }
    // Success is assumed while the answer is outstanding, so NextUpdate counts the long interval
    // and no second announce falls due meanwhile. With the default intervals the next one is due
    // 30 minutes after this send; if Completed records a failure, that becomes 3 minutes after the
    // same send.
    if (ticket->UpdatesSchedule) {
        std::lock_guard lock(mutex_);
        lastAnnounceSucceeded_ = true;
        lastUpdated_ = Clock::now();
    }
    try {
        auto request = owner->CreateAnnounceRequest(ticket->ClientEvent);
        request.InfoHash = infoHash_;
        ticket->Tracker->Announce(request, ticket);
    } catch (...) {
        // A tracker kind reports its failures through AnnounceComplete; one
        // that throws all the same must not leave the announce unfinished.
        Platform::LogCurrentFailure("Tracker announce failed: ");
        Completed(ticket, false, {});
    }
}

void TrackerManager::OnAnnounceComplete(const AnnounceResponseEventArgs& args) {
    auto self = shared_from_this();
    auto ticket = args.State();
    auto peers = args.Peers();
    const bool successful = args.Successful();
    // The queued task owns the manager and the peers, so both outlive the event arguments. The
    // lambda is mutable so that the peers can be moved on rather than copied.
    MainLoop::EngineLoop().QueueTask([self, ticket, successful, peers = std::move(peers)]() mutable {
        try {
            self->Completed(ticket, successful, std::move(peers));
        } catch (...) {
            // Ends the caller's wait before the exception goes on to the loop.
            ticket->WaitHandle.TrySetResult();
            throw;
        }
    });
}

void TrackerManager::Completed(const std::shared_ptr<AnnounceTicket>& ticket, bool successful,
                               std::vector<std::shared_ptr<Peer>> peers) {
    if (ticket->UpdatesSchedule) {
        std::lock_guard lock(mutex_);
        lastAnnounceSucceeded_ = successful;
    }
    // Checked again because the torrent may have stopped or gone away since the send; its peers
    // are then dropped and no failover starts.
    auto owner = owner_.lock();
    if (!owner || !owner->CanAnnounce()) {
        ticket->WaitHandle.TrySetResult();
        return;
    }
    if (successful) {
        if (peers.size() > MaxPeersPerAnnounce)
            peers.resize(MaxPeersPerAnnounce);
        // Peers are handed over before the task completes, so whoever waited on it finds them
        // already delivered.
        owner->TrackerPeersReceived(ticket->Tracker, std::move(peers));
        ticket->WaitHandle.TrySetResult();
        return;
    }
    if (ticket->TrySubsequent) {
        const auto [found, next] = GetNextTracker(ticket->Tracker);
        if (found) {
            {
                // The lock must end with this block: AnnounceOnLoop below takes mutex_ again on
                // the same thread.
                std::lock_guard lock(mutex_);
                primary_ = next;
            }
            // Back where the chain began: every tracker failed once, and the
            // schedule (the minimum interval) decides when to try again.
            if (next != ticket->Origin) {
                // The copy carries on the event, Origin and WaitHandle, so the first caller's task
                // ends only with the whole chain. For A, B, C begun at B, failures lead to C, then
                // A, then back to B, where the chain stops with B as primary.
                auto following = std::make_shared<AnnounceTicket>(*ticket);
                following->Tracker = next;
                AnnounceOnLoop(following);
                return;
            }
        }
    }
    ticket->WaitHandle.TrySetResult();
}

bool TrackerManager::SetPrimaryTracker(const std::shared_ptr<Kelvane::Client::Tracker::Tracker>& tracker) {
    const auto primary = PrimaryTracker();
    if (tracker == primary)
        return true;
    // Without an old primary there is nobody to tell, and an already completed task lets the wait
    // below pass at once.
    auto stopped = primary
                       ? Announce(primary, TorrentEvent::Stopped, true, Platform::TaskCompletionSource<>())
                       : Signalled().GetTask();
    // On the engine loop the Stopped could never complete while we wait.
    const bool ended =
        MainLoop::EngineLoop().IsInLoop() ? stopped.IsCompleted() : stopped.WaitFor(SetPrimaryTimeout);
    if (!ended)
        return false;
    {
        std::lock_guard lock(mutex_);
        primary_ = tracker;
    }
    // Must follow the assignment, since this overload reads primary_ to choose its target. With a
    // null tracker it sends nothing.
    Announce(TorrentEvent::Started);
    return true;
}

std::shared_ptr<ITrackerManager>
CreateDefaultTrackerManager(std::weak_ptr<Kelvane::Client::TorrentManager> owner,
                            const Common::InfoHash& infoHash,
                            const Common::RawTrackerTierList& announceTiers) {
    // Only a list without URLs gets the null manager; one whose URLs were all rejected still gets
    // a TrackerManager, just without a primary.
    if (announceTiers.Empty())
        return std::make_shared<NullTrackerManager>();
    return TrackerManager::Create(std::weak_ptr<ITrackerOwner>(owner), infoHash, announceTiers);
}

} // namespace Kelvane::Client::Tracker
