// What a torrent needs of its trackers: announce an event to the tracker in
// use (moving on to the next tracker when one fails), that tracker's status,
// and when the next regular announce is due. TrackerManager implements it
// (for now it records the announces and sends nothing); a torrent without
// announce URLs gets a NullTrackerManager. The app may install a factory of
// its own; tests install fakes.
//
// Announces never fail to the caller: the returned task completes when the
// announce, and any failover it caused, is over. The engine calls these on the
// engine loop; tracker completions reach the torrent by posting to that loop.
#pragma once

#include "engine/client/tracker/TorrentEvent.hpp"
#include "engine/client/tracker/TrackerState.hpp"
#include "platform/Task.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Kelvane::Common {
class InfoHash;
class RawTrackerTierList;
} // namespace Kelvane::Common
namespace Kelvane::Client {
class TorrentManager;
}

namespace Kelvane::Client::Tracker {

class ITrackerManager {
public:
    virtual ~ITrackerManager() = default;

    // The status of the tracker in use; none when the torrent has no tracker.
    virtual std::optional<TrackerState> PrimaryTrackerStatus() const = 0;
    // When the next regular announce is due: the last announce plus the
    // tracker's interval (its minimum interval after a failure); none without tracker.
    virtual std::optional<std::chrono::steady_clock::time_point> NextUpdate() const = 0;
    // Announces to the tracker in use with failover; Started also tells the
    // trackers that never answered. Without tracker: a completed task.
    virtual Platform::Task<> Announce(TorrentEvent clientEvent) = 0;

protected:
    ITrackerManager() = default;
};

// A torrent without trackers.
class NullTrackerManager final : public ITrackerManager {
public:
    std::optional<TrackerState> PrimaryTrackerStatus() const override { return std::nullopt; }
    std::optional<std::chrono::steady_clock::time_point> NextUpdate() const override { return std::nullopt; }
    Platform::Task<> Announce(TorrentEvent) override { return Platform::Task<>::Completed(); }
};

// Makes a torrent's tracker manager from its announce tiers (torrent manager
// construction). The app installs TrackerManager's factory at start-up; tests
// may install fakes.
using TrackerManagerFactory = std::function<std::shared_ptr<ITrackerManager>(
    std::weak_ptr<TorrentManager> owner, const Common::InfoHash& infoHash,
    const Common::RawTrackerTierList& announceTiers)>;

namespace Detail {
struct TrackerManagerFactoryHolder {
    std::mutex mutex;
    TrackerManagerFactory factory;
};
inline TrackerManagerFactoryHolder& TrackerManagerFactoryInstance() {
    static TrackerManagerFactoryHolder holder;
    return holder;
}
} // namespace Detail

// TrackerManager for a torrent with announce URLs, else NullTrackerManager
// (TrackerManager.cpp).
std::shared_ptr<ITrackerManager> CreateDefaultTrackerManager(std::weak_ptr<TorrentManager> owner,
                                                             const Common::InfoHash& infoHash,
                                                             const Common::RawTrackerTierList& announceTiers);

// An empty factory goes back to CreateDefaultTrackerManager.
inline void SetTrackerManagerFactory(TrackerManagerFactory factory) {
    auto& holder = Detail::TrackerManagerFactoryInstance();
    std::lock_guard lock(holder.mutex);
    holder.factory = std::move(factory);
}

inline std::shared_ptr<ITrackerManager>
CreateTrackerManager(std::weak_ptr<TorrentManager> owner, const Common::InfoHash& infoHash,
                     const Common::RawTrackerTierList& announceTiers) {
    TrackerManagerFactory factory;
    {
        auto& holder = Detail::TrackerManagerFactoryInstance();
        std::lock_guard lock(holder.mutex);
        factory = holder.factory;
    }
    if (!factory)
        return CreateDefaultTrackerManager(std::move(owner), infoHash, announceTiers);
    return factory(std::move(owner), infoHash, announceTiers);
}

} // namespace Kelvane::Client::Tracker
