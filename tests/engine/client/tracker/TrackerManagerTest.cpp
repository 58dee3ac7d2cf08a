#include "engine/client/tracker/TrackerManager.hpp"

#include "tests/engine/client/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

namespace {

using namespace Kelvane;
using namespace Kelvane::Testing::Engine;
using Client::Tracker::TorrentEvent;
using Client::Tracker::TrackerManager;

Common::RawTrackerTierList Tiers(const std::vector<std::vector<std::string>>& urls) {
    Common::RawTrackerTierList tiers;
    for (const auto& list : urls) {
        Common::RawTrackerTier tier;
        for (const auto& url : list)
            tier.Add(url);
        tiers.Add(tier);
    }
    return tiers;
}

TEST(TrackerManagerTest, RecordsTheAnnouncesOfARegisteredTorrent) {
    EngineFixture fixture;
    auto owner = fixture.Manager();
    TrackerManager trackers(owner,
                            Tiers({{"http://a.test/announce", "udp://b.test:80"}, {"http://c.test/x"}}));
    EXPECT_EQ(trackers.Trackers(),
              (std::vector<std::string>{"http://a.test/announce", "udp://b.test:80", "http://c.test/x"}));
    EXPECT_EQ(trackers.PrimaryTrackerStatus(), Client::Tracker::TrackerState::Unknown);
    // Never announced: the regular announce is long due.
    EXPECT_LT(*trackers.NextUpdate(), TrackerManager::Clock::now());

    trackers.Announce(TorrentEvent::Started).Wait(); // no engine: nothing
    EXPECT_TRUE(trackers.Announces().empty());

    fixture.Engine->Register(owner);
    trackers.Announce(TorrentEvent::Started).Wait();
    const auto announces = trackers.Announces();
    ASSERT_EQ(announces.size(), 1u);
    EXPECT_EQ(announces[0].Url, "http://a.test/announce");
    EXPECT_EQ(announces[0].Event, TorrentEvent::Started);
    EXPECT_EQ(*trackers.NextUpdate(), announces[0].When + TrackerManager::UpdateInterval);
}

TEST(TrackerManagerTest, TorrentsWithoutTrackersGetNone) {
    TrackerManager none({}, Tiers({}));
    EXPECT_EQ(none.PrimaryTrackerStatus(), std::nullopt);
    EXPECT_EQ(none.NextUpdate(), std::nullopt);

    EngineFixture fixture;
    auto manager = fixture.Manager(); // made in memory, without announce URLs
    EXPECT_EQ(dynamic_cast<TrackerManager*>(manager->TrackerManager().get()), nullptr);
    EXPECT_EQ(manager->TrackerManager()->PrimaryTrackerStatus(), std::nullopt);
}

} // namespace
