// The hash check as far as it runs without a disk: a torrent whose files are
// all absent ends at the first tick with every piece missing and counts as
// checked; the modes that stand still refuse peers and hash checks.
#include "tests/engine/client/support/ModeTestSupport.hpp"

#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/ErrorMode.hpp"
#include "engine/client/modes/HashingMode.hpp"
#include "engine/client/modes/PausedMode.hpp"
#include "engine/client/modes/StoppedMode.hpp"
#include "engine/client/modes/StoppingMode.hpp"

#include <gtest/gtest.h>

namespace Kelvane::Testing::Modes {
namespace {

using Client::HashingMode;
using Common::TorrentState;

// Checks modes by what they leave on the manager and on a peer's connection. Mode calls go through
// OnLoop, and the expectations after it read locals the lambda filled in, so they depend on that
// work having finished. The first test hands a hashing pass to the manager; the second builds
// modes without installing them and calls them directly.
class HashingModeTest : public ::testing::Test, public ManagerFixture {};

TEST_F(HashingModeTest, WithoutFilesEveryPieceFailsAtTheFirstTick) {
    // Subscribed before the mode is set, since the pass may raise its events as soon as it starts.
    EventLog<Client::PieceHashedEventArgs> hashed(Manager->PieceHashed);
    // Without a piece marked true, a bit field that began empty would satisfy AllFalse even if the
    // pass never touched it.
    Ours().Set(1, true); // whatever was believed before
    // Held outside the lambda so the pass can still be queried once the manager has moved on to
    // Stopped.
    std::shared_ptr<HashingMode> mode;
    OnLoop([&] {
        mode = std::make_shared<HashingMode>(Manager, false);
        EXPECT_FALSE(mode->FilesExist());
        Manager->SetMode(mode);
    });
    EXPECT_TRUE(mode->AllPiecesHashed());
    EXPECT_TRUE(mode->HashingWaitHandle().IsCompleted());
    EXPECT_TRUE(Manager->HashChecked());
    EXPECT_TRUE(Ours().AllFalse());
    EXPECT_EQ(Manager->State(), TorrentState::Stopped);

    const auto events = hashed.WaitFor(SmallTorrent::PieceCount);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(SmallTorrent::PieceCount));
    // Position i must carry piece i, so this checks order as well as one event per piece.
    for (int i = 0; i < SmallTorrent::PieceCount; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)].PieceIndex(), i);
        EXPECT_FALSE(events[static_cast<std::size_t>(i)].HashPassed());
    }
    // A later tick of the finished pass does nothing more.
    OnLoop([&] { mode->Tick(5); });
    // Asks for one event more than expected with no waiting time; getting just PieceCount back
    // shows the extra tick raised none.
    EXPECT_EQ(hashed.WaitFor(SmallTorrent::PieceCount + 1, std::chrono::seconds(0)).size(),
              static_cast<std::size_t>(SmallTorrent::PieceCount));
}

TEST_F(HashingModeTest, OnlyRunningModesTakePeersAndOnlyAStoppedOneAHashCheck) {
    struct Case {
        TorrentState State;
        bool Accepts;
        bool HashCheck;
        // Kept apart from Accepts because the two differ for Error: it refuses connections, yet
        // HandlePeerConnected leaves the connection undisposed.
        bool ClosesNewPeers;
    };
    const Case cases[] = {
        {TorrentState::Downloading, true, false, false}, {TorrentState::Paused, true, false, false},
        {TorrentState::Hashing, false, false, true},     {TorrentState::Stopped, false, true, true},
        {TorrentState::Stopping, false, false, true},    {TorrentState::Error, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Common::ToString(c.State)));
        std::shared_ptr<Client::Mode> mode;
        OnLoop([&] {
            switch (c.State) {
            case TorrentState::Downloading:
                mode = std::make_shared<Client::DownloadMode>(Manager);
                break;
            case TorrentState::Paused:
                mode = std::make_shared<Client::PausedMode>(Manager);
                break;
            case TorrentState::Hashing:
                mode = std::make_shared<HashingMode>(Manager, false);
                break;
            case TorrentState::Stopped:
                mode = std::make_shared<Client::StoppedMode>(Manager);
                break;
            case TorrentState::Stopping:
                mode = std::make_shared<Client::StoppingMode>(Manager);
                break;
            // Serves the Error row. A state added to the table without its own case would land
            // here too and fail the State check below.
            default:
                mode = std::make_shared<Client::ErrorMode>(Manager);
                break;
            }
        });
        EXPECT_EQ(mode->State(), c.State);
        EXPECT_EQ(mode->CanAcceptConnections(), c.Accepts);
        EXPECT_EQ(mode->CanHashCheck(), c.HashCheck);
        auto id = Connect();
        OnLoop([&] { mode->HandlePeerConnected(id, Client::Direction::Incoming); });
        EXPECT_EQ(ConnectionOf(id).Disposed > 0, c.ClosesNewPeers);
        // The manager is shared by all rows, so peers are dropped before the next mode is built on
        // it.
        Manager->Peers().ConnectedPeers.clear();
    }
}

} // namespace
} // namespace Kelvane::Testing::Modes
