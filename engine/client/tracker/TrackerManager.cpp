#include "engine/client/tracker/TrackerManager.hpp"

#include "engine/client/TorrentManager.hpp"
#include "engine/common/RawTrackerTierList.hpp"

namespace Kelvane::Client::Tracker {

TrackerManager::TrackerManager(std::weak_ptr<Kelvane::Client::TorrentManager> owner,
                               const Common::RawTrackerTierList& announceTiers)
    : owner_(std::move(owner)) {
    for (const auto& tier : announceTiers)
        for (const auto& url : tier)
            trackers_.push_back(url);
}

std::optional<TrackerState> TrackerManager::PrimaryTrackerStatus() const {
    if (trackers_.empty())
        return std::nullopt;
    return TrackerState::Unknown;
}

std::optional<TrackerManager::Clock::time_point> TrackerManager::NextUpdate() const {
    if (trackers_.empty())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    return lastUpdated_ + UpdateInterval;
}

Platform::Task<> TrackerManager::Announce(TorrentEvent clientEvent) {
    auto owner = owner_.lock();
    if (trackers_.empty() || !owner || !owner->Engine())
        return Platform::Task<>::Completed();
    std::lock_guard lock(mutex_);
    lastUpdated_ = Clock::now();
    announces_.push_back(AnnounceRecord{trackers_.front(), clientEvent, lastUpdated_});
    return Platform::Task<>::Completed();
}

std::vector<TrackerManager::AnnounceRecord> TrackerManager::Announces() const {
    std::lock_guard lock(mutex_);
    return announces_;
}

std::shared_ptr<ITrackerManager>
CreateDefaultTrackerManager(std::weak_ptr<Kelvane::Client::TorrentManager> owner, const Common::InfoHash&,
                            const Common::RawTrackerTierList& announceTiers) {
    if (announceTiers.Empty())
        return std::make_shared<NullTrackerManager>();
    return std::make_shared<TrackerManager>(std::move(owner), announceTiers);
}

} // namespace Kelvane::Client::Tracker
