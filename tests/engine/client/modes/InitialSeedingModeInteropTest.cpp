// Initial seeding (super-seeding) on loopback: an engine seeds a complete
// torrent in InitialSeedingMode and hands its pieces out a few at a time; a
// second engine, and a python3-libtorrent leech, each download every byte
// from it. While the leech is incomplete the seeder never holds more than
// four advertised pieces for it, the leech never sees the seeder's whole bit
// field. The engine leech, complete, sends its last Haves before it drops
// the seeder, which then seeds normally. (libtorrent closes a seed as soon
// as it completes, before its last Haves are written, so that seeder stays
// in initial seeding.)
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/modes/DownloadMode.hpp"
#include "engine/client/modes/InitialSeedingMode.hpp"
#include "engine/client/modes/InitialSeedingStrategy.hpp"
#include "engine/client/peers/PeerId.hpp"
#include "engine/client/peers/PeerManager.hpp"
#include "engine/client/runtime/MainLoop.hpp"
#include "engine/common/BitField.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvane::Client::InitialSeedingMode;
using Kelvane::Common::TorrentState;

struct Observed {
    bool SawInitialSeeding = false;
    std::size_t MostAdvertised = 0;
};

// One look at the seeder, on the engine loop.
void Look(EngineHarness& seeder, Observed& seen) {
    Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([&] {
        auto mode = std::dynamic_pointer_cast<InitialSeedingMode>(seeder.Manager->Mode());
        if (!mode)
            return;
        seen.SawInitialSeeding = true;
        seen.MostAdvertised = std::max(seen.MostAdvertised, mode->Strategy()->AdvertisedPieces().size());
    });
}

// Waits until the seeder has left initial seeding for ordinary seeding.
bool WaitForOrdinarySeeding(EngineHarness& seeder, Clock::time_point deadline) {
    for (;;) {
        bool ordinary = false;
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([&] {
            ordinary =
                std::dynamic_pointer_cast<Kelvane::Client::DownloadMode>(seeder.Manager->Mode()) != nullptr;
        });
        if (ordinary)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

class InitialSeedingModeInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LtPeer::Available())
            GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    }

    TemporaryDirectory scratch_{"halvorn-superseed"};
};

TEST_F(InitialSeedingModeInteropTest, AnotherEngineCompletesFromIt) {
    Watchdog watchdog(150s, "InitialSeedingModeInteropTest.AnotherEngineCompletesFromIt");
    const auto source = scratch_ / "source";
    const auto target = scratch_ / "target";
    const LtTorrent torrent =
        LtPeer::Make(source, "superseed", 32768, {{"a.bin", 700000}, {"b/c.bin", 600000 + 13}});
    EngineHarness seeder({"127.0.84.1"}, torrent.TorrentPath, source);
    seeder.Manager->Settings()->InitialSeedingEnabled.store(true);
    seeder.Start();
    ASSERT_TRUE(seeder.WaitForState(TorrentState::Seeding, Clock::now() + 60s));
    Observed seen;
    Look(seeder, seen);
    ASSERT_TRUE(seen.SawInitialSeeding);

    EngineHarness leecher({"127.0.84.2"}, torrent.TorrentPath, target);
    leecher.Start();
    ASSERT_TRUE(leecher.WaitForState(TorrentState::Downloading, Clock::now() + 30s));
    leecher.AddPeer(seeder.ListenHostPort());
    bool sawPartialView = false;
    const auto deadline = Clock::now() + 90s;
    while (leecher.Manager->State() != TorrentState::Seeding) {
        ASSERT_LT(Clock::now(), deadline) << "the leecher did not complete";
        Look(seeder, seen);
        Kelvane::Client::MainLoop::EngineLoop().QueueWaitTask([&] {
            for (const auto& id : leecher.Manager->Peers().ConnectedPeers)
                if (id->BitField() && !id->BitField()->AllTrue() && !id->BitField()->AllFalse())
                    sawPartialView = true;
        });
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(sawPartialView) << "the seeder should show only the pieces it hands out";
    EXPECT_LE(seen.MostAdvertised, 4u) << "one leech holds at most four advertised pieces";
    EXPECT_GT(seen.MostAdvertised, 0u);
    // The leech, complete, drops the seeder, but only after its last Haves
    // went out: the seeder sees every piece in the swarm and seeds normally.
    EXPECT_TRUE(WaitForOrdinarySeeding(seeder, Clock::now() + 30s))
        << "the seeder stayed in initial seeding: the leech's last Haves never reached it";
    EXPECT_EQ(seeder.Manager->State(), TorrentState::Seeding);
    leecher.Shutdown();
    EXPECT_EQ(CompareTrees(torrent.DataRoot, target / "superseed"), "");
}

TEST_F(InitialSeedingModeInteropTest, LibtorrentLeechCompletesFromIt) {
    Watchdog watchdog(150s, "InitialSeedingModeInteropTest.LibtorrentLeechCompletesFromIt");
    const auto source = scratch_ / "source";
    const auto target = scratch_ / "target";
    const LtTorrent torrent = LtPeer::Make(source, "superseed-lt.bin", 32768, {{"", 1048576 + 77}});
    EngineHarness seeder({"127.0.84.11"}, torrent.TorrentPath, source);
    seeder.Manager->Settings()->InitialSeedingEnabled.store(true);
    seeder.Start();
    ASSERT_TRUE(seeder.WaitForState(TorrentState::Seeding, Clock::now() + 60s));

    LtPeer::Options options;
    options.Mode = LtPeer::Role::Leech;
    options.Torrent = torrent.TorrentPath;
    options.Data = target;
    options.ListenAddress = "127.0.84.12";
    options.Peer = seeder.ListenHostPort();
    options.TimeLimitSeconds = 100;
    LtPeer leech(options, Clock::now() + 60s);
    Observed seen;
    const auto deadline = Clock::now() + 90s;
    std::optional<std::pair<double, std::int64_t>> complete;
    while (!complete && Clock::now() < deadline) {
        Look(seeder, seen);
        complete = leech.WaitComplete(Clock::now() + 100ms);
    }
    ASSERT_TRUE(complete) << leech.Diagnostics();
    EXPECT_EQ(complete->second, 1048576 + 77);
    EXPECT_TRUE(seen.SawInitialSeeding);
    EXPECT_LE(seen.MostAdvertised, 4u);
    EXPECT_EQ(leech.Process().WaitExit(Clock::now() + 20s), 0) << leech.Diagnostics();
    EXPECT_EQ(CompareTrees(torrent.DataRoot, target / "superseed-lt.bin"), "");
}

} // namespace
