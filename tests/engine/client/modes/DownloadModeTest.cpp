// A running torrent's mode: Downloading turns into Seeding at the tick after
// the last piece (one state change, one Completed announce), the regular
// re-announce, and seeders refused once we are complete (and closed once our
// last messages to them are out).
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/messages/HaveMessage.hpp"
#include "engine/client/messages/MessageBundle.hpp"
#include "engine/client/modes/DownloadMode.hpp"

#include <gtest/gtest.h>

namespace Kelvane::Testing::Modes {
namespace {

using Client::DownloadMode;
using Common::TorrentState;
using TorrentEvent = Client::Tracker::TorrentEvent;

class DownloadModeTest : public ::testing::Test, public ManagerFixture {};

TEST_F(DownloadModeTest, TheTickAfterTheLastPieceSwitchesToSeedingOnce) {
    EventLog<Client::TorrentStateChangedEventArgs> changes(Manager->TorrentStateChanged);
    OnLoop([this] { Manager->SetMode(std::make_shared<DownloadMode>(Manager)); });
    EXPECT_EQ(Manager->State(), TorrentState::Downloading);

    Ours().SetAll(true);
    OnLoop([this] { Manager->Mode()->Tick(1); });
    OnLoop([this] { Manager->Mode()->Tick(2); });
    EXPECT_EQ(Manager->Mode()->State(), TorrentState::Seeding);
    EXPECT_EQ(Manager->State(), TorrentState::Seeding);

    const auto events = changes.WaitFor(2);
    ASSERT_EQ(events.size(), 2u); // Stopped -> Downloading, then Downloading -> Seeding
    EXPECT_EQ(events[1].OldState(), TorrentState::Downloading);
    EXPECT_EQ(events[1].NewState(), TorrentState::Seeding);
    const auto announced = Tracker->Events();
    EXPECT_EQ(std::count(announced.begin(), announced.end(), TorrentEvent::Completed), 1);

    // Made for a complete torrent, the mode seeds from the start.
    std::shared_ptr<DownloadMode> fresh;
    OnLoop([&] { fresh = std::make_shared<DownloadMode>(Manager); });
    EXPECT_EQ(fresh->State(), TorrentState::Seeding);
}

TEST_F(DownloadModeTest, ATrackerIsAnnouncedToWhenItsNextUpdateIsDue) {
    OnLoop([this] { Manager->SetMode(std::make_shared<DownloadMode>(Manager)); });
    Tracker->Next = std::chrono::steady_clock::now() + std::chrono::hours(1);
    OnLoop([this] { Manager->Mode()->Tick(1); });
    EXPECT_TRUE(Tracker->Events().empty());
    Tracker->Next = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    OnLoop([this] { Manager->Mode()->Tick(2); });
    EXPECT_EQ(Tracker->Events(), (std::vector<TorrentEvent>{TorrentEvent::None}));
}

TEST_F(DownloadModeTest, ACompleteTorrentClosesSeedersButStillGreetsThem) {
    Ours().SetAll(true);
    auto seeder = Connect(false, {0, 1, 2});
    seeder->Peer->IsSeeder = true;
    auto leecher = Connect(false, {1});
    std::shared_ptr<DownloadMode> mode;
    OnLoop([&] { mode = std::make_shared<DownloadMode>(Manager); });
    EXPECT_FALSE(mode->ShouldConnect(seeder->Peer));
    EXPECT_TRUE(mode->ShouldConnect(leecher->Peer));

    OnLoop([&] {
        mode->HandlePeerConnected(seeder, Client::Direction::Incoming);
        mode->HandlePeerConnected(leecher, Client::Direction::Incoming);
    });
    EXPECT_EQ(ConnectionOf(seeder).Disposed, 1);
    EXPECT_EQ(ConnectionOf(leecher).Disposed, 0);
    ASSERT_EQ(seeder->SendQueue.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<Client::Messages::MessageBundle>(seeder->SendQueue.front()));

    // The tick closes a seeder that is still connected, and no one else, but
    // only once what it was sent has gone out: first the Haves of the pieces
    // that just completed the torrent.
    OnLoop([&] {
        Manager->FinishedPieces().push_back(2);
        mode->Tick(1);
    });
    EXPECT_EQ(ConnectionOf(seeder).Disposed, 1) << "closed before its messages went out";
    ASSERT_EQ(seeder->SendQueue.size(), 2u);
    auto haves = std::dynamic_pointer_cast<Client::Messages::MessageBundle>(seeder->SendQueue.back());
    ASSERT_TRUE(haves);
    ASSERT_EQ(haves->Messages.size(), 1u);
    auto have = std::dynamic_pointer_cast<Client::Messages::HaveMessage>(haves->Messages.front());
    ASSERT_TRUE(have);
    EXPECT_EQ(have->PieceIndex, 2);

    OnLoop([&] {
        seeder->SendQueue.clear(); // sent
        mode->Tick(2);
    });
    EXPECT_EQ(ConnectionOf(seeder).Disposed, 2);
    EXPECT_EQ(ConnectionOf(leecher).Disposed, 0);
}

} // namespace
} // namespace Kelvane::Testing::Modes
