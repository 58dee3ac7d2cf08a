// Peer exchange among three peers on loopback, two of them python3-libtorrent:
// a seed, and a leech that dials only the seed. The engine is given only the
// seed; the leech's address reaches it only in the seed's ut_pex messages
// (no tracker, DHT or local discovery anywhere). The engine must take the
// leech from them, be connected with it, and complete byte for byte.
//
// The seed sends slowly, so the leech is still a leech (and worth a
// connection) when the engine hears of it. Each peer has its own 127.0.0.x;
// the libtorrent peers end at their time limit, a watchdog beyond that.
#include "tests/engine/client/support/EngineHarness.hpp"
#include "tests/support/LtPeer.hpp"
#include "tests/support/Watchdog.hpp"

#include "engine/client/TorrentEventArgs.hpp"
#include "engine/client/peers/PeerId.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

using namespace Kelvane::Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvane::Common::TorrentState;

TEST(PeerExchangeManagerInteropTest, TheEngineMeetsAPeerItHeardOfOnlyThroughPeerExchange) {
    if (!LtPeer::Available())
        GTEST_SKIP() << "/usr/bin/python3 with python3-libtorrent is not installed";
    Watchdog watchdog(200s, "peer exchange among three peers");
    TemporaryDirectory scratch("halvorn-pex");
    const auto made = LtPeer::Make(scratch / "seed", "pex.bin", 65536, {{"", 4 * 1048576 + 3}});

    LtPeer seed({.Mode = LtPeer::Role::Seed,
                 .Torrent = made.TorrentPath,
                 .Data = scratch / "seed",
                 .ListenAddress = "127.0.89.1",
                 .TimeLimitSeconds = 150,
                 .UploadLimit = 200000},
                Clock::now() + 60s);
    const std::string seedAddress = "127.0.89.1:" + std::to_string(seed.Port());
    LtPeer leech({.Mode = LtPeer::Role::Leech,
                  .Torrent = made.TorrentPath,
                  .Data = scratch / "leech",
                  .ListenAddress = "127.0.89.2",
                  .Peer = seedAddress,
                  .TimeLimitSeconds = 150,
                  .UploadLimit = 200000},
                 Clock::now() + 60s);

    EngineHarness engine({"127.0.89.3"}, made.TorrentPath, scratch / "ours");
    engine.Manager->Settings()->PeerExchangeEnabled.store(true);
    // Shared with the handlers, which may run until the engine is gone.
    struct Seen {
        std::atomic<int> Exchanged{0};
        std::mutex Mutex;
        std::set<std::string> Hosts;
    };
    const auto seen = std::make_shared<Seen>();
    engine.Manager->PeersFound.Subscribe([seen](const Kelvane::Client::PeersAddedEventArgs& args) {
        if (dynamic_cast<const Kelvane::Client::PeerExchangePeersAddedEventArgs*>(&args))
            seen->Exchanged += args.NewPeers();
    });
    engine.Manager->PeerConnected.Subscribe([seen](const Kelvane::Client::PeerConnectionEventArgs& args) {
        std::lock_guard lock(seen->Mutex);
        seen->Hosts.insert(args.PeerID()->Uri().Host());
    });
    engine.Start();
    ASSERT_TRUE(engine.WaitForState(TorrentState::Downloading, Clock::now() + 30s));
    engine.AddPeer(seedAddress);

    const bool complete = engine.WaitForState(TorrentState::Seeding, Clock::now() + 120s);
    engine.Shutdown();
    EXPECT_EQ(engine.ShutdownFailure(), "");
    ASSERT_TRUE(complete) << "seed:\n" << seed.Diagnostics() << "\nleech:\n" << leech.Diagnostics();
    EXPECT_GE(seen->Exchanged.load(), 1) << "no peer came through peer exchange";
    {
        std::lock_guard lock(seen->Mutex);
        EXPECT_EQ(seen->Hosts.count("127.0.89.2"), 1u) << "the engine never met the leech\n"
                                                       << leech.Diagnostics();
    }
    EXPECT_EQ(CompareTrees(made.DataRoot, scratch / "ours" / "pex.bin"), "");
}

} // namespace
