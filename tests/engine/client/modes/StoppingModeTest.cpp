// Winding down and standing still: a stop announces Stopped (to a tracker that
// answered), closes every connection, forgets the known peers and ends in
// StoppedMode once nothing is pending; the error mode keeps connections
// closed; the paused mode's tick does no upkeep at all.
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/messages/KeepAliveMessage.hpp"
#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/ErrorMode.hpp"
#include "engine/client/modes/PausedMode.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/modes/StoppingMode.hpp"
#include "engine/client/rates/ConnectionMonitor.hpp"
#include "engine/client/rates/TransferType.hpp"

#include <gtest/gtest.h>

namespace Kelvane::Testing::Modes {
namespace {

using Common::TorrentState;
using TorrentEvent = Client::Tracker::TorrentEvent;
using TrackerState = Client::Tracker::TrackerState;

class StoppingModeTest : public ::testing::Test, public ManagerFixture {
protected:
    // Takes a factory and not a finished mode, so that the constructor of the new mode runs on the
    // loop too, right before the switch.
    void Enter(std::function<std::shared_ptr<Client::Mode>()> make) {
        OnLoop([&] { Manager->SetMode(make()); });
    }
};

TEST_F(StoppingModeTest, AStopClosesEverythingAndEndsStoppedWhenNothingIsPending) {
    struct Case {
        std::optional<TrackerState> Status;
        bool AnnouncesStopped;
    };
    // Only a tracker whose status is Ok is told about the stop. One that is offline, or that has
    // no status yet, gets no announce.
    const Case cases[] = {{TrackerState::Ok, true}, {TrackerState::Offline, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        Tracker->Status = c.Status;
        // The tracker's event list grows over the cases, so each one counts just the events added
        // since this point.
        const auto before = Tracker->Events().size();
        Enter([this] { return std::make_shared<Client::DownloadMode>(Manager); });
        auto a = Connect();
        auto b = Connect();
        // A peer that is known but not connected. Closing connections would not remove it, so it
        // shows that the list of available peers is cleared as well.
        Manager->Peers().AvailablePeers.push_back(
            std::make_shared<Client::Peer>("", Platform::Uri::Parse("tcp://127.0.0.9:7000")));
        // Gives the monitor a count other than zero, so the check for 0 below proves a reset.
        Manager->Monitor()->BytesReceived(1000, Client::TransferType::Data);

        Enter([this] { return std::make_shared<Client::StoppingMode>(Manager); });
        // Exactly one disposal: a stop must not close the same connection twice.
        EXPECT_EQ(ConnectionOf(a).Disposed, 1);
        EXPECT_EQ(ConnectionOf(b).Disposed, 1);
        EXPECT_TRUE(Manager->Peers().AvailablePeers.empty());
        EXPECT_EQ(Manager->Monitor()->DataBytesDownloaded(), 0);
        // Nothing to wait for without a disk: the first tick (run by the switch) ends it.
        EXPECT_EQ(Manager->State(), TorrentState::Stopped);
        const auto events = Tracker->Events();
        EXPECT_EQ(events.size() - before, c.AnnouncesStopped ? 1u : 0u);
        if (c.AnnouncesStopped) {
            EXPECT_EQ(events.back(), TorrentEvent::Stopped);
        }
        // The fixture lives through all three cases, so the closed peers are taken out before the
        // next one connects its own.
        Manager->Peers().ConnectedPeers.clear();
    }
}

TEST_F(StoppingModeTest, TheErrorModeKeepsTheTorrentsConnectionsClosed) {
    auto a = Connect();
    Enter([this] { return std::make_shared<Client::ErrorMode>(Manager); });
    // At least once, not exactly once, because entering the mode and its ticks may both close the
    // connection.
    EXPECT_GE(ConnectionOf(a).Disposed, 1);
    auto b = Connect(); // one that got through anyway
    Manager->Monitor()->BytesReceived(1000, Client::TransferType::Data);
    // The first peer was closed on entry; this tick has to catch the one that came later and clear
    // the transfer counts again.
    OnLoop([this] { Manager->Mode()->Tick(1); });
    EXPECT_GE(ConnectionOf(b).Disposed, 1);
    EXPECT_EQ(Manager->Monitor()->DataBytesDownloaded(), 0);
    EXPECT_FALSE(Manager->Mode()->CanAcceptConnections());
}

TEST_F(StoppingModeTest, ThePausedModesTickDoesNoUpkeep) {
    Enter([this] { return std::make_shared<Client::PausedMode>(Manager); });
    auto id = Connect();
    // Each of these settings would give a working mode something to do: a keep-alive after five
    // minutes without sending, a Have for the finished piece and an announce that is a minute
    // overdue. The checks after the tick show that none of it happens.
    id->LastMessageSent = PeerId::Clock::now() - std::chrono::minutes(5);
    id->AmRequestingPiecesCount = 10;
    Manager->FinishedPieces().push_back(1);
    Tracker->Next = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    OnLoop([this] { Manager->Mode()->Tick(2); });
    EXPECT_TRUE(id->SendQueue.empty());
    EXPECT_EQ(id->MaxPendingRequests(), 2); // untouched
    EXPECT_EQ(Manager->FinishedPieces().size(), 1u);
    EXPECT_TRUE(Tracker->Events().empty());
    EXPECT_EQ(ConnectionOf(id).Disposed, 0);
    // A paused torrent still takes new connections, unlike one in the error mode.
    EXPECT_TRUE(Manager->Mode()->CanAcceptConnections());
}

} // namespace
} // namespace Kelvane::Testing::Modes
